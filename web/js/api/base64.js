// Base64 for binary data, standard and URL-safe. Decoding is strict: sealed
// frames and keys come from outside, and a lenient decoder would accept text
// that the sender never wrote.

// Where the engine has no strict decoder of its own: with the length a
// multiple of 4, this admits exactly the padded groups of two or three
// symbols at the end.
const STANDARD = /^[A-Za-z0-9+/]*={0,2}$/;
const URL_SAFE = /^[A-Za-z0-9_-]*$/;

// The fastest coder at hand: the engine's own (current browsers), Node's
// Buffer (the development service), else atob and btoa.
const NodeBuffer = globalThis.Buffer;

/** @param {Uint8Array} bytes */
export function bytesToBase64(bytes) {
  if (typeof bytes.toBase64 === 'function') return bytes.toBase64();
  if (NodeBuffer) return NodeBuffer.from(bytes.buffer, bytes.byteOffset, bytes.length).toString('base64');
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

/**
 * The number of bytes that padded Base64 text of a length divisible by 4
 * stands for.
 * @param {string} text
 */
export function base64DecodedLength(text) {
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  return (text.length / 4) * 3 - padding;
}

// The engine's own decoder, where it has one, checks and decodes in one pass
// at several times the speed of a regular expression over the text. It
// refuses other alphabets and symbols after the padding; in its strict mode
// also stray bits in the last group.
const engineDecoder = typeof Uint8Array.fromBase64 === 'function' ? Uint8Array.fromBase64 : null;

/**
 * @param {string} text standard Base64 with "=" padding
 * @param {{canonical?: boolean}} [options] with `canonical` false, the unused
 *   low bits of a padded last group may be set (they are dropped)
 * @returns {Uint8Array|null} null when the text is not exactly that
 */
export function base64ToBytes(text, { canonical = true } = {}) {
  if (typeof text !== 'string' || text.length % 4 !== 0) return null;
  if (engineDecoder) {
    let bytes;
    try {
      bytes = engineDecoder(text, { lastChunkHandling: canonical ? 'strict' : 'loose' });
    } catch (_) {
      return null;
    }
    // The engine's decoder skips ASCII white space, which these rules refuse:
    // text with any decodes to fewer bytes than its length stands for.
    return bytes.length === base64DecodedLength(text) ? bytes : null;
  }
  if (!STANDARD.test(text) || (canonical && hasStrayBits(text))) return null;
  if (NodeBuffer) return new Uint8Array(NodeBuffer.from(text, 'base64'));
  return fromBinary(atob(text));
}

// Decoding into a buffer that is kept spares the engine a fresh, zeroed
// allocation per text, which for the tens of kilobytes of a sealed frame
// costs more than the decoding. Larger texts get a buffer of their own, so
// that one large read does not leave a large buffer behind.
const engineDecodesInto = typeof Uint8Array.prototype.setFromBase64 === 'function';
const KEPT_DECODE_BYTES = 1 << 20;
let kept = new Uint8Array(0);

/**
 * The same rules and answers as `base64ToBytes`, for bytes that are used at
 * once and let go: where the engine can, they are decoded into one buffer
 * that every caller shares, and the next call overwrites them.
 * @param {string} text
 * @param {{canonical?: boolean}} [options]
 * @returns {Uint8Array|null}
 */
export function base64ToTransientBytes(text, { canonical = true } = {}) {
  if (typeof text !== 'string' || text.length % 4 !== 0) return null;
  const size = (text.length / 4) * 3;
  if (!engineDecodesInto || size > KEPT_DECODE_BYTES) return base64ToBytes(text, { canonical });
  if (kept.length < size) kept = new Uint8Array(Math.min(KEPT_DECODE_BYTES, Math.max(size, 2 * kept.length)));
  let written;
  try {
    ({ written } = kept.setFromBase64(text, { lastChunkHandling: canonical ? 'strict' : 'loose' }));
  } catch (_) {
    return null;
  }
  // As with the engine's other decoder: white space is skipped, and shows as
  // fewer bytes than the text stands for.
  return written === base64DecodedLength(text) ? kept.subarray(0, written) : null;
}

// Takes one group that holds only part of a range.
const group = new Uint8Array(3);
const LOOSE = Object.freeze({ lastChunkHandling: 'loose' });

/**
 * Decodes `count` bytes of Base64 text from its byte `from` into `target` at
 * `at`, without a buffer of its own where the engine decodes into a given
 * one. The text must have been checked already (the unused bits of its
 * padded last group may be set), and the range must lie within it.
 * @param {string} text
 * @param {number} from
 * @param {number} count
 * @param {Uint8Array} target
 * @param {number} at
 */
export function decodeBase64Range(text, from, count, target, at) {
  const first = Math.floor(from / 3);
  if (!engineDecodesInto) {
    const bytes = /** @type {Uint8Array} */ (
      base64ToBytes(text.slice(first * 4, Math.ceil((from + count) / 3) * 4), { canonical: false })
    );
    target.set(bytes.subarray(from - first * 3, from - first * 3 + count), at);
    return;
  }
  const end = from + count;
  let groupAt = first;
  // A group cut by the start of the range, and one cut by its end, go
  // through a small buffer; the whole groups between go straight in.
  if (from % 3 !== 0) {
    group.setFromBase64(text.slice(first * 4, first * 4 + 4), LOOSE);
    const head = Math.min(3 - (from % 3), count);
    target.set(group.subarray(from % 3, (from % 3) + head), at);
    at += head;
    groupAt += 1;
  }
  const wholeGroups = Math.max(0, Math.floor(end / 3) - groupAt);
  if (wholeGroups > 0) {
    target.subarray(at, at + 3 * wholeGroups).setFromBase64(text.slice(groupAt * 4, (groupAt + wholeGroups) * 4), LOOSE);
    at += 3 * wholeGroups;
    groupAt += wholeGroups;
  }
  const tail = end - groupAt * 3;
  if (tail > 0) {
    group.setFromBase64(text.slice(groupAt * 4, groupAt * 4 + 4), LOOSE);
    target.set(group.subarray(0, tail), at);
  }
}

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

/**
 * Whether a padded final group sets any of its unused low bits: canonical
 * text leaves them at zero, so that every byte string has exactly one
 * encoding.
 * @param {string} text
 */
export function hasStrayBits(text) {
  if (text.endsWith('==')) return (ALPHABET.indexOf(text[text.length - 3]) & 0x0f) !== 0;
  if (text.endsWith('=')) return (ALPHABET.indexOf(text[text.length - 2]) & 0x03) !== 0;
  return false;
}

/** @param {Uint8Array} bytes */
export function bytesToBase64Url(bytes) {
  return bytesToBase64(bytes).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/**
 * @param {string} text URL-safe Base64 without padding
 * @returns {Uint8Array|null}
 */
export function base64UrlToBytes(text) {
  if (typeof text !== 'string' || text.length % 4 === 1 || !URL_SAFE.test(text)) return null;
  const padded = text.replace(/-/g, '+').replace(/_/g, '/') + '='.repeat((4 - (text.length % 4)) % 4);
  return base64ToBytes(padded);
}

/** @param {string} binary */
function fromBinary(binary) {
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}
