import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { describe, it } from 'node:test';
import { constants, deflateRawSync, inflateRawSync } from 'node:zlib';
import { INFLATE_MALFORMED, INFLATE_TOO_LARGE, inflateRawBytes } from '../../../js/api/raw-inflate.js';
import { dynamicBlock, lengthsOf } from './dynamic-block-writer.js';

const MiB = 1024 * 1024;

/** Text that deflates as pages and scripts do: varied lines, repeated words. */
const TEXT = Buffer.from(
  Array.from({ length: 8000 }, (_, i) => `{"id": ${i}, "name": "route-${(i * 7) % 13}", "size": ${(i * 7919) % 1000}},\n`).join(''),
);
// What the Bridge compresses: a message whose data is Base64 of the text.
const MESSAGE = Buffer.from(JSON.stringify({ type: 'bytes', seq: 1, data: TEXT.toString('base64') }));

const same = (result, expected, what) => {
  assert.ok(result.bytes, `${what}: ${result.failure}`);
  assert.ok(Buffer.from(result.bytes).equals(expected), what);
};

describe('raw inflate', () => {
  it('inflates what zlib deflates, for every block kind and level', () => {
    const bodies = {
      text: TEXT,
      message: MESSAGE,
      random: randomBytes(200000),
      'long runs': Buffer.concat([Buffer.alloc(300000), Buffer.from('ab'.repeat(70000)), Buffer.alloc(5, 1)]),
      'one byte': Buffer.from('x'),
      empty: Buffer.alloc(0),
    };
    const strategies = { default: constants.Z_DEFAULT_STRATEGY, fixed: constants.Z_FIXED, huffman: constants.Z_HUFFMAN_ONLY, rle: constants.Z_RLE };
    for (const [kind, body] of Object.entries(bodies)) {
      for (const level of [0, 1, 6, 9]) {
        for (const [name, strategy] of Object.entries(strategies)) {
          same(inflateRawBytes(deflateRawSync(body, { level, strategy }), 64 * MiB), body, `${kind}, level ${level}, ${name}`);
        }
      }
    }
  });

  it('stops at the limit, also when an earlier, larger body left a longer buffer behind', () => {
    const deflated = deflateRawSync(MESSAGE);
    for (const limit of [MESSAGE.length, 64 * MiB]) same(inflateRawBytes(deflated, limit), MESSAGE, `limit ${limit}`);
    assert.deepEqual(inflateRawBytes(deflated, MESSAGE.length - 1), { failure: INFLATE_TOO_LARGE });
    // A small body after it, under a limit below the large body's size.
    const small = TEXT.subarray(0, 50000);
    assert.deepEqual(inflateRawBytes(deflateRawSync(small), small.length - 1), { failure: INFLATE_TOO_LARGE });
    same(inflateRawBytes(deflateRawSync(small), small.length), small, 'the small body at its own size');
    // A stored block past the limit.
    assert.deepEqual(inflateRawBytes(deflateRawSync(small, { level: 0 }), 1000), { failure: INFLATE_TOO_LARGE });
  });

  it('refuses a small stream that would inflate to far more than the limit', () => {
    const bomb = deflateRawSync(Buffer.alloc(64 * MiB));
    assert.ok(bomb.length < 100 * 1024);
    assert.deepEqual(inflateRawBytes(bomb, 32 * MiB), { failure: INFLATE_TOO_LARGE });
  });

  it('refuses streams that are cut short, have bytes after their end, or are no deflate stream', () => {
    const deflated = deflateRawSync(TEXT.subarray(0, 4000));
    const cases = {
      'cut to nothing': deflated.subarray(0, 0),
      'cut by one byte': deflated.subarray(0, deflated.length - 1),
      'cut in half': deflated.subarray(0, deflated.length >> 1),
      'a byte after its end': Buffer.concat([deflated, Buffer.from([0])]),
      'block type 3': Buffer.from([0x07, 0, 0]),
      'stored length without its complement': Buffer.from([0x01, 0x05, 0x00, 0x00, 0x00, 104, 101, 108, 108, 111]),
      'stored block longer than the input': Buffer.from([0x01, 0x05, 0x00, 0xfa, 0xff, 104, 101]),
      // A fixed block whose first symbol copies from before the output's start.
      'distance before the start': Buffer.from([0x03, 0x02, 0x00]),
      'plain text': Buffer.from('no deflate stream'),
    };
    for (const [name, input] of Object.entries(cases)) assert.deepEqual(inflateRawBytes(input, 64 * MiB), { failure: INFLATE_MALFORMED }, name);
  });

  it('refuses the incomplete and over-subscribed codes zlib refuses, and takes the ones it takes', () => {
    // 'a' (97), a copy of length 3 (257) from one byte back (distance 0), end
    // of block: "aaaa". Each case changes one code of this complete block.
    const literals = lengthsOf(286, { 97: 1, 256: 2, 257: 2 });
    const distances = lengthsOf(30, { 0: 1, 1: 1 });
    const symbols = [97, 257, { distance: 0 }, 256];
    const aaaa = Buffer.from('aaaa');
    const cases = [
      { name: 'complete codes', block: { literals, distances, symbols }, expected: aaaa },
      { name: 'incomplete literal/length code', block: { literals: lengthsOf(286, { 97: 2, 256: 2, 257: 2 }), distances, symbols } },
      { name: 'incomplete distance code', block: { literals, distances: lengthsOf(30, { 0: 2, 1: 2 }), symbols } },
      // Lengths 0 to 14 of 4 bits each, nothing for 15: room for one more.
      { name: 'incomplete code length code', block: { literals, distances, symbols, codeLengths: lengthsOf(19, Object.fromEntries(Array.from({ length: 15 }, (_, n) => [n, 4]))) } },
      { name: 'a single distance code longer than 1', block: { literals, distances: lengthsOf(30, { 0: 2 }), symbols } },
      { name: 'over-subscribed distance code', block: { literals, distances: lengthsOf(30, { 0: 1, 1: 1, 2: 1 }), symbols } },
      { name: 'a single distance code of length 1', block: { literals, distances: lengthsOf(30, { 0: 1 }), symbols }, expected: aaaa },
      { name: 'the end of block alone, of length 1', block: { literals: lengthsOf(257, { 256: 1 }), distances: [0], symbols: [256] }, expected: Buffer.alloc(0) },
      { name: 'no distance code', block: { literals: lengthsOf(257, { 97: 1, 256: 1 }), distances: [0], symbols: [97, 256] }, expected: Buffer.from('a') },
    ];
    for (const { name, block, expected } of cases) {
      const input = dynamicBlock(block);
      let zlib;
      try {
        zlib = inflateRawSync(input);
      } catch {
        zlib = null;
      }
      if (expected) {
        assert.ok(zlib?.equals(expected), `${name}: zlib takes it`);
        same(inflateRawBytes(input, MiB), expected, name);
      } else {
        assert.equal(zlib, null, `${name}: zlib refuses it`);
        assert.deepEqual(inflateRawBytes(input, MiB), { failure: INFLATE_MALFORMED }, name);
      }
    }
  });

  it('never answers other bytes than zlib for damaged streams', () => {
    // A fixed seed, so that a failure can be run again.
    let seed = 7;
    const next = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x80000000;
    const streams = [deflateRawSync(TEXT.subarray(0, 3000)), deflateRawSync(TEXT.subarray(0, 3000), { strategy: constants.Z_FIXED })];
    let opened = 0;
    for (let i = 0; i < 5000; i++) {
      const input = Buffer.from(streams[i % streams.length]);
      for (let flips = 1 + Math.floor(next() * 3); flips > 0; flips--) input[Math.floor(next() * input.length)] ^= 1 << Math.floor(next() * 8);
      const ours = inflateRawBytes(input, MiB);
      if (!ours.bytes) continue;
      opened += 1;
      assert.ok(Buffer.from(ours.bytes).equals(inflateRawSync(input, { maxOutputLength: MiB })), `damaged stream ${i}`);
    }
    assert.ok(opened > 0, 'some damage leaves a valid stream');
  });
});
