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

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

// A padded final group must leave its unused low bits at zero, so that every
// byte string has exactly one encoding.
function hasStrayBits(text) {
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
