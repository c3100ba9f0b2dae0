// The sealed body of a realtime frame: Base64 of a 12-byte IV followed by
// AES-GCM-256 over the sequence number (4 bytes, big-endian), a flags byte and
// the body. Flag 1 marks a body compressed with raw deflate. The associated
// data names what the frame belongs to, so a body cannot be moved elsewhere.

import { base64ToTransientBytes, bytesToBase64 } from './base64.js';
import { INFLATE_TOO_LARGE, inflateRawBytes } from './raw-inflate.js';

export const FLAG_DEFLATE = 1;
const IV_BYTES = 12;
const HEAD_BYTES = 5;
const TAG_BYTES = 16;
// A round through the engine's compression stream costs 1 to 2 ms at each
// end, nearly all of it fixed, and a body under 16 KiB saves at most a few
// kilobytes on the wire: such bodies, a kept-alive answer or a keystroke, go
// out as they are and arrive that much sooner.
export const COMPRESS_FROM = 16384;
// Compression costs far more time than sealing. It pays off for text, but not
// for Base64 of binary data (the bulk of tunnel traffic), which it shrinks by a
// quarter at most: a body whose bytes carry more than this many bits of
// information each (estimated from a sample) is sealed as it is.
const COMPRESSIBLE_BITS_PER_BYTE = 5.5;
const SAMPLE_BYTES = 8192;
// An inflated body may not grow past this, so a small hostile frame cannot
// exhaust the page's memory.
export const MAX_INFLATED_BYTES = 32 * 1024 * 1024;

export class SealedBodyError extends Error {}

/**
 * @param {CryptoKey} key AES-GCM-256
 * @param {number} seq 1 to 2^32 - 1
 * @param {Uint8Array} body
 * @param {Uint8Array} aad
 * @param {{compress?: boolean}} [options] by default, compress a body of 1 KiB or
 *   more that looks compressible, and keep the result when it is smaller
 * @returns {Promise<string>}
 */
export async function sealBody(key, seq, body, aad, options = {}) {
  let flags = 0;
  let payload = body;
  if (options.compress ?? (body.length >= COMPRESS_FROM && looksCompressible(body))) {
    const deflated = await deflateRaw(body);
    if (deflated.length < body.length) {
      payload = deflated;
      flags |= FLAG_DEFLATE;
    }
  }
  const plain = new Uint8Array(HEAD_BYTES + payload.length);
  plain.set(payload, HEAD_BYTES);
  return encryptPlain(key, seq, flags, plain, aad);
}

// The UTF-8 of a text body is written into one kept buffer, behind room for
// the head. The encrypt call copies what it seals before it returns, so the
// buffer is free again at once: a message then costs neither an array of its
// own bytes nor a copy of them behind the head (each a walk and an allocation
// of the size of a tunnel piece, paid by the page's thread for every piece a
// local client uploads). Larger texts get a buffer of their own, so that one
// large message does not leave a large buffer behind.
const KEPT_PLAIN_BYTES = 1 << 18;
const encoder = new TextEncoder();
let keptPlain = new Uint8Array(0);

/**
 * Seals the UTF-8 of a text as `sealBody` seals bytes, compressed on the
 * same terms.
 * @param {CryptoKey} key AES-GCM-256
 * @param {number} seq 1 to 2^32 - 1
 * @param {string} text
 * @param {Uint8Array} aad
 * @returns {Promise<string>}
 */
export async function sealText(key, seq, text, aad) {
  const room = HEAD_BYTES + 3 * text.length;
  if (room > KEPT_PLAIN_BYTES) return sealBody(key, seq, encoder.encode(text), aad);
  if (keptPlain.length < room) keptPlain = new Uint8Array(Math.min(KEPT_PLAIN_BYTES, Math.max(room, 2 * keptPlain.length)));
  const { written } = encoder.encodeInto(text, keptPlain.subarray(HEAD_BYTES));
  const body = keptPlain.subarray(HEAD_BYTES, HEAD_BYTES + written);
  // Compression reads the body after this call has returned, when the kept
  // buffer may already hold the next text: it gets a copy.
  if (written >= COMPRESS_FROM && looksCompressible(body)) return sealBody(key, seq, body.slice(), aad, { compress: true });
  return encryptPlain(key, seq, 0, keptPlain.subarray(0, HEAD_BYTES + written), aad);
}

/**
 * Writes the head (sequence number and flags) into the first bytes of
 * `plain` and seals it. The bytes are copied by the encrypt call before this
 * returns; the result is the IV and ciphertext in Base64.
 * @param {CryptoKey} key
 * @param {number} seq
 * @param {number} flags
 * @param {Uint8Array} plain the head's room, then the payload
 * @param {Uint8Array} aad
 * @returns {Promise<string>}
 */
function encryptPlain(key, seq, flags, plain, aad) {
  new DataView(plain.buffer, plain.byteOffset).setUint32(0, seq, false);
  plain[4] = flags;
  const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES));
  // Twelve bytes are four whole Base64 groups, so the IV's text followed by
  // the ciphertext's is the text of both together, without copying the
  // ciphertext behind the IV first.
  return crypto.subtle
    .encrypt({ name: 'AES-GCM', iv, additionalData: aad }, key, plain)
    .then((sealed) => bytesToBase64(iv) + bytesToBase64(new Uint8Array(sealed)));
}

/**
 * Opens a sealed body. Throws SealedBodyError for anything that is not a body
 * sealed under this key and associated data.
 * @param {CryptoKey} key
 * @param {string} text
 * @param {Uint8Array} aad
 * @returns {Promise<{seq: number, flags: number, body: Uint8Array}>}
 */
export async function openBody(key, text, aad) {
  const { seq, flags, payload } = await decryptBody(key, text, aad);
  return { seq, flags, body: await unpackBody(flags, payload) };
}

/**
 * The first step of opening a sealed body: its authenticated sequence number
 * and flags, and its payload as sealed (compressed where the flags say so).
 * @param {CryptoKey} key
 * @param {string} text
 * @param {Uint8Array} aad
 * @returns {Promise<{seq: number, flags: number, payload: Uint8Array}>}
 */
export async function decryptBody(key, text, aad) {
  // The decrypt call copies its IV and data before it returns, so the
  // decoded bytes are needed only until then.
  const bytes = base64ToTransientBytes(text);
  if (!bytes || bytes.length < IV_BYTES + HEAD_BYTES + TAG_BYTES) throw new SealedBodyError('Malformed sealed body');
  let plain;
  try {
    plain = new Uint8Array(
      await crypto.subtle.decrypt(
        { name: 'AES-GCM', iv: bytes.subarray(0, IV_BYTES), additionalData: aad },
        key,
        bytes.subarray(IV_BYTES),
      ),
    );
  } catch (_) {
    throw new SealedBodyError('Sealed body could not be opened');
  }
  const seq = new DataView(plain.buffer, plain.byteOffset).getUint32(0, false);
  const flags = plain[4];
  if (flags & ~FLAG_DEFLATE) throw new SealedBodyError('Unsupported sealed body flags');
  return { seq, flags, payload: plain.subarray(HEAD_BYTES) };
}

/**
 * The body of a decrypted payload: inflated where the flags say so.
 * @param {number} flags
 * @param {Uint8Array} payload
 */
export async function unpackBody(flags, payload) {
  return flags & FLAG_DEFLATE ? inflateRaw(payload) : payload;
}

/**
 * Estimates the information per byte from the byte frequencies of an evenly
 * spread sample, and answers whether compression is likely to pay off.
 * @param {Uint8Array} body
 */
export function looksCompressible(body) {
  const counts = new Uint32Array(256);
  const step = Math.max(1, Math.floor(body.length / SAMPLE_BYTES));
  let total = 0;
  for (let i = 0; i < body.length; i += step) {
    counts[body[i]] += 1;
    total += 1;
  }
  let bits = 0;
  for (const count of counts) {
    if (count === 0) continue;
    const p = count / total;
    bits -= p * Math.log2(p);
  }
  return bits <= COMPRESSIBLE_BITS_PER_BYTE;
}

// The bytes go straight into the compression stream and come straight out of
// it: a Blob's stream is read through the engine's blob store, which costs the
// page several trips between threads (milliseconds) for every small body.
// The engine's compression streams give their memory back once they end.

/** @param {Uint8Array} bytes */
export async function deflateRaw(bytes) {
  return transformed(new CompressionStream('deflate-raw'), bytes);
}

/**
 * Inflates with the page's own decoder: the engine's DecompressionStream
 * keeps native memory for every stream it made.
 * @param {Uint8Array} bytes
 */
export async function inflateRaw(bytes, limit = MAX_INFLATED_BYTES) {
  const inflated = inflateRawBytes(bytes, limit);
  if ('bytes' in inflated) return inflated.bytes;
  throw new SealedBodyError(inflated.failure === INFLATE_TOO_LARGE ? 'Sealed body is too large' : 'Sealed body could not be inflated');
}

/**
 * Runs the bytes through a compression transform.
 * @param {{writable: WritableStream, readable: ReadableStream}} transform
 * @param {Uint8Array} bytes
 */
async function transformed(transform, bytes) {
  const writer = transform.writable.getWriter();
  const reader = transform.readable.getReader();
  // The write settles only as the output is read; its failure shows in the
  // reads as well.
  const written = writer.write(bytes).then(() => writer.close());
  written.catch(() => {});
  const parts = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.length;
    parts.push(value);
  }
  await written;
  // The engine hands a small body's output over in one piece, which needs
  // no copy.
  if (parts.length === 1) return parts[0];
  const out = new Uint8Array(total);
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}
