// Base64 text written straight into a buffer. Converting a whole tunnel chunk
// (256 KiB) at once makes a string too large for the engine's young space,
// and allocating and freeing such strings costs many times the encoding
// itself; pieces of 48 KiB (a multiple of 3 bytes, so their texts join
// without padding in between) stay small. The bytes may come in parts, as
// a socket read them, so that they need not be copied together first.

const PIECE_BYTES = 49152;

/** The length of the padded Base64 text of `byteLength` bytes. */
export function base64TextLength(byteLength) {
  return Math.ceil(byteLength / 3) * 4;
}

/**
 * Writes the padded Base64 text of the bytes, taken as one, into `target` at `at`.
 * @param {Buffer} target with room for the text
 * @param {number} at
 * @param {Buffer[]} parts
 * @returns {number} the offset after the text
 */
export function writeBase64Text(target, at, parts) {
  // The 1 or 2 bytes at the end of a part that do not fill a group of 3.
  let carry = null;
  for (let part of parts) {
    if (carry) {
      const need = 3 - carry.length;
      if (part.length < need) {
        carry = Buffer.concat([carry, part]);
        continue;
      }
      at += target.write(Buffer.concat([carry, part.subarray(0, need)]).toString('base64'), at, 'latin1');
      part = part.subarray(need);
    }
    const whole = part.length - (part.length % 3);
    for (let from = 0; from < whole; from += PIECE_BYTES) {
      at += target.write(part.subarray(from, Math.min(whole, from + PIECE_BYTES)).toString('base64'), at, 'latin1');
    }
    carry = whole < part.length ? part.subarray(whole) : null;
  }
  if (carry) at += target.write(carry.toString('base64'), at, 'latin1');
  return at;
}
