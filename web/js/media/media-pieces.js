// Writing a media answer back into a local connection of the desktop app, as
// numbered pieces. Several pieces are in flight at once, so they may finish
// out of order; the native side writes them to the socket in number order.

import { hostPageInterface } from '../base/host.js';
import { isAndroidPage } from './media-settings.js';

/** The largest piece. */
export const PIECE_BYTES = 262144;
const IN_FLIGHT = 3;
// The Android shell writes over plain HTTP, which keeps no order of its own.
const ANDROID_IN_FLIGHT = 1;

// A fresh array of 256 KiB costs the engine about a millisecond of the page's
// thread, several times what copying into it costs, and a read makes hundreds
// of pieces a second. Joined pieces therefore go into buffers that are used
// again once the write that carried them has settled, when neither the host
// nor an HTTP request can still be reading them.
const SPARE_BUFFERS = 8;
/** @type {ArrayBuffer[]} */
const spareBuffers = [];
/** @type {WeakSet<ArrayBufferLike>} the buffers that joinPiece handed out */
const pieceBuffers = new WeakSet();

/**
 * Joins byte arrays of at most 262,144 bytes in all into one piece; a single
 * array is the piece itself.
 * @param {Uint8Array[]} parts
 * @param {number} length their total length
 * @returns {Uint8Array}
 */
export function joinPiece(parts, length) {
  if (parts.length === 1) return parts[0];
  const buffer = spareBuffers.pop() ?? new ArrayBuffer(PIECE_BYTES);
  pieceBuffers.add(buffer);
  const piece = new Uint8Array(buffer, 0, length);
  let at = 0;
  for (const part of parts) {
    piece.set(part, at);
    at += part.length;
  }
  return piece;
}

/** @param {Uint8Array} piece a piece whose write has settled */
function reuseBuffer(piece) {
  if (pieceBuffers.has(piece.buffer) && spareBuffers.length < SPARE_BUFFERS) spareBuffers.push(/** @type {ArrayBuffer} */ (piece.buffer));
}

/** @type {Promise<[number, string]>|null} the media sink's port and token, or its failure */
let mediaSink = null;

function sinkAddress() {
  if (!mediaSink) {
    mediaSink = Promise.resolve(hostPageInterface()?.invoke('media_sink', {})).then((answer) => {
      const value = typeof answer === 'string' ? JSON.parse(answer) : answer;
      if (!Array.isArray(value) || value.length !== 2) throw new Error('Media write failed');
      return /** @type {[number, string]} */ (value);
    });
  }
  return mediaSink;
}

/**
 * Writes one piece of a connection's answer.
 * @param {string} streamId
 * @param {number} seq the piece's number, from 0 for the head
 * @param {Uint8Array} bytes 1 to 262,144 bytes
 * @returns {Promise<void>}
 */
export async function writeMediaPiece(streamId, seq, bytes) {
  const host = hostPageInterface();
  if (!host) throw new Error('Media write failed');
  if (!isAndroidPage()) {
    await host.invoke('media_write', bytes, { headers: { 'x-stream': streamId, 'x-seq': String(seq) } });
    return;
  }
  const [port, token] = await sinkAddress();
  let response;
  try {
    response = await fetch(`http://127.0.0.1:${port}/w/${token}/${streamId}?seq=${seq}`, { method: 'POST', body: bytes });
  } catch (_) {
    throw new Error('Media write failed');
  }
  if (!response.ok) throw new Error('Media write failed');
}

/**
 * @typedef {((bytes: Uint8Array) => Promise<void>) & {flush: () => Promise<void>}} MediaPieceWriter
 */

/**
 * A writer that numbers a connection's pieces from 0 and keeps up to 3 (1 on
 * Android) in flight. Once a piece failed, every later write fails with that
 * first error.
 * @param {string} streamId
 * @returns {MediaPieceWriter}
 */
export function mediaPieceWriter(streamId) {
  const limit = isAndroidPage() ? ANDROID_IN_FLIGHT : IN_FLIGHT;
  let seq = 0;
  /** @type {{error: any}|null} */
  let failure = null;
  /** @type {Set<Promise<{error: any}|null>>} each settles with its failure, or null */
  const inFlight = new Set();

  const write = async (/** @type {Uint8Array} */ bytes) => {
    if (failure) throw failure.error;
    const settled = writeMediaPiece(streamId, seq, bytes).then(
      () => null,
      (error) => {
        failure ??= { error };
        return { error };
      },
    );
    settled.then(() => reuseBuffer(bytes));
    seq += 1;
    inFlight.add(settled);
    settled.then(() => inFlight.delete(settled));
    if (inFlight.size >= limit) {
      const outcome = await Promise.race(inFlight);
      if (outcome) throw outcome.error;
    }
  };
  write.flush = async () => {
    await Promise.all(inFlight);
    if (failure) throw failure.error;
  };
  return write;
}
