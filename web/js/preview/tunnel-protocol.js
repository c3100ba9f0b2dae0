// The tunnel protocol between the page and a computer's Bridge on the stream
// channel "preview": the sizes that follow from the relay's frame limit, and
// the checks every message from the Bridge must pass before it is used.

export const TUNNEL_CHANNEL = 'preview';

/** Largest data of one outgoing "bytes" message and of one native bytes event. */
export const OUTGOING_CHUNK = 16384;
/** Credit granted to a local connection once its remote end has opened. */
export const INITIAL_CREDIT = 131072;
/** How far ahead of the next expected message the other side may run. */
export const MAX_AHEAD = 32;

const GATEWAY_CHUNK = 16384;
const GATEWAY_ACK = 65536;
const LARGEST_CHUNK = 262144;
const MAX_ERROR_CODE = 64;

const BRIDGE_TYPES = new Set(['started', 'gone', 'opened', 'bytes', 'ack', 'fin', 'close', 'error']);
const SEQUENCED_TYPES = new Set(['bytes', 'ack', 'fin']);
const HYPHENATED_UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const BASE64_TEXT = /^[A-Za-z0-9+/]*={0,2}$/;

/**
 * @typedef {object} TunnelSizes
 * @property {number} chunk largest data of one incoming "bytes" message
 * @property {number} ack bytes written locally per acknowledgement
 */

/**
 * The tunnel sizes for a route: the gateway (frame limit 0) carries small
 * messages; a relay carries a quarter of its frame limit, at most 256 KiB.
 * @param {number} frameBytes the relay's largest frame, 0 on the gateway
 * @returns {TunnelSizes}
 */
export function tunnelSizes(frameBytes) {
  if (!(frameBytes > 0)) return { chunk: GATEWAY_CHUNK, ack: GATEWAY_ACK };
  const chunk = Math.min(LARGEST_CHUNK, Math.floor(frameBytes / 4));
  return { chunk, ack: 4 * chunk };
}

/**
 * The number of bytes that padded Base64 text stands for.
 * @param {string} text
 */
export function decodedLength(text) {
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  return (text.length / 4) * 3 - padding;
}

/** @param {unknown} value */
export function isStreamId(value) {
  return typeof value === 'string' && HYPHENATED_UUID.test(value);
}

/** @param {unknown} value */
function isSequence(value) {
  return Number.isSafeInteger(value) && /** @type {number} */ (value) >= 0;
}

/** @param {unknown} data */
function isChunkData(data, chunk) {
  if (typeof data !== 'string' || data.length === 0 || data.length % 4 !== 0 || !BASE64_TEXT.test(data)) return false;
  const length = decodedLength(data);
  return length >= 1 && length <= chunk;
}

/**
 * Checks one message from the Bridge; the first rule it breaks names it.
 * @param {any} message
 * @param {number} chunk the largest data a "bytes" message may carry
 * @returns {string|null} the problem, or null for a valid message
 */
export function bridgeMessageProblem(message, chunk) {
  if (!message || typeof message !== 'object' || !BRIDGE_TYPES.has(message.type)) return 'Invalid preview message';
  const { type } = message;
  if (type === 'started' || type === 'gone') return null;
  if (!isStreamId(message.streamId)) return 'Invalid preview message';
  if (SEQUENCED_TYPES.has(type) && !isSequence(message.seq)) return 'Invalid preview sequence';
  if (type === 'bytes' && (message.seq < 1 || !isChunkData(message.data, chunk))) return 'Invalid preview data';
  if (type === 'error' && (typeof message.code !== 'string' || message.code.length > MAX_ERROR_CODE)) {
    return 'Invalid preview error';
  }
  return null;
}
