// Base64 text written straight into a buffer. Converting a whole tunnel chunk
// (256 KiB) at once makes a string too large for the engine's young space,
// and allocating and freeing such strings costs many times the encoding
// itself; pieces of 48 KiB (a multiple of 3 bytes, so their texts join
// without padding in between) stay small.

const PIECE_BYTES = 49152;

/** The length of the padded Base64 text of `byteLength` bytes. */
export function base64TextLength(byteLength) {
  return Math.ceil(byteLength / 3) * 4;
}

/**
 * Writes the padded Base64 text of `bytes` into `target` at `at`.
 * @param {Buffer} target with room for base64TextLength(bytes.length) bytes
 * @param {number} at
 * @param {Uint8Array} bytes
 * @returns {number} the offset after the text
 */
export function writeBase64Text(target, at, bytes) {
  const source = Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length);
  for (let from = 0; from < source.length; from += PIECE_BYTES) {
    at += target.write(source.subarray(from, from + PIECE_BYTES).toString('base64'), at, 'latin1');
  }
  return at;
}
