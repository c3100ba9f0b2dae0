// The tunnel protocol between the page and a computer's Bridge on the stream
// channel "preview": the sizes that follow from the relay's frame limit, and
// the checks every message from the Bridge must pass before it is used.

import { base64ToTransientBytes } from '../api/base64.js';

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

/** @param {unknown} value */
export function isStreamId(value) {
  return typeof value === 'string' && HYPHENATED_UUID.test(value);
}

/** @param {unknown} value */
function isSequence(value) {
  return Number.isSafeInteger(value) && /** @type {number} */ (value) >= 0;
}

/**
 * The size of a "bytes" message's data: 1 to `chunk` bytes of strict
 * Base64, else 0.
 * @param {unknown} data
 * @param {number} chunk
 */
function chunkSize(data, chunk) {
  if (typeof data !== 'string' || data.length === 0) return 0;
  // The protocol does not ask the last group's unused bits to be zero. The
  // decoding is the check of the text; the bytes are not kept, as they are
  // decoded again a piece at a time when they are written.
  const bytes = base64ToTransientBytes(data, { canonical: false });
  return bytes && bytes.length >= 1 && bytes.length <= chunk ? bytes.length : 0;
}

/**
 * @typedef {object} CheckedMessage
 * @property {string|null} problem the first rule the message breaks, or null
 * @property {number} size the data's size in bytes of a valid "bytes" message, else 0
 */

/** @type {CheckedMessage} */
const VALID = Object.freeze({ problem: null, size: 0 });

/**
 * Checks one message from the Bridge; the first rule it breaks names it. The
 * data of a "bytes" message is decoded here as the check of its Base64, and
 * its size handed on.
 * @param {any} message
 * @param {number} chunk the largest data a "bytes" message may carry
 * @returns {CheckedMessage}
 */
export function checkBridgeMessage(message, chunk) {
  const invalid = (problem) => ({ problem, size: 0 });
  if (!message || typeof message !== 'object' || !BRIDGE_TYPES.has(message.type)) return invalid('Invalid preview message');
  const { type } = message;
  if (type === 'started' || type === 'gone') return VALID;
  if (!isStreamId(message.streamId)) return invalid('Invalid preview message');
  if (SEQUENCED_TYPES.has(type) && !isSequence(message.seq)) return invalid('Invalid preview sequence');
  if (type === 'bytes') {
    const size = message.seq >= 1 ? chunkSize(message.data, chunk) : 0;
    return size > 0 ? { problem: null, size } : invalid('Invalid preview data');
  }
  if (type === 'error' && (typeof message.code !== 'string' || message.code.length > MAX_ERROR_CODE)) {
    return invalid('Invalid preview error');
  }
  return VALID;
}
