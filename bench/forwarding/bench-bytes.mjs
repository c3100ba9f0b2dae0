// The two kinds of data the forwarding benchmark carries: a repeated text
// pattern, which the sealed stream compresses (the kindest data), and random
// bytes, which nothing compresses (archives, images, video). The random bytes
// come from a seeded generator, so every run and every road carries the same.
// Downloads and uploads carry the same bytes: one chunk of each kind, over
// and over (a chunk is far larger than the window any compressor looks back).
import { closeSync, openSync, writeSync } from 'node:fs';

export const DATA_KINDS = Object.freeze(['text', 'random']);
export const CHUNK_BYTES = 1024 * 1024;

const TEXT_PATTERN = 'cadra forwarding bench ';
const SEED = 0x9e3779b9;

/**
 * One chunk of a kind of data.
 * @param {'text'|'random'} kind
 * @returns {Buffer}
 */
export function benchChunk(kind) {
  if (kind === 'text') return Buffer.alloc(CHUNK_BYTES, TEXT_PATTERN);
  if (kind !== 'random') throw new Error(`unknown kind of data: ${kind}`);
  // xorshift32: fast, and more than random enough to defeat compression.
  const chunk = Buffer.alloc(CHUNK_BYTES);
  const words = new Uint32Array(chunk.buffer, chunk.byteOffset, CHUNK_BYTES / 4);
  let state = SEED;
  for (let i = 0; i < words.length; i++) {
    state ^= state << 13;
    state ^= state >>> 17;
    state ^= state << 5;
    words[i] = state >>> 0;
  }
  return chunk;
}

/** Writes `bytes` of a kind of data to a new file at `path`. */
export function writeBenchFile(path, kind, bytes) {
  const chunk = benchChunk(kind);
  const fd = openSync(path, 'w');
  try {
    for (let left = bytes; left > 0; left -= chunk.length) writeSync(fd, chunk, 0, Math.min(left, chunk.length));
  } finally {
    closeSync(fd);
  }
}
