// One frame from the relay, read and opened: the work of a frame that does
// not depend on what came before it, so that it can run off the page's main
// thread. The replay windows, which do depend on order, are consulted by the
// receiver with the run and sequence number this answers.
//
// Opening goes in two steps, so that the second, which inflates, decodes and
// parses the message, can run elsewhere than the first: a short frame is
// decrypted where it arrives and may still carry a compressed message many
// times its size.

import { FLAG_DEFLATE } from './sealed-body.js';
import { decryptStreamBody, readStreamMessage } from './stream-cipher.js';

/**
 * @typedef {{frame: object}} ControlFrame a frame other than a stream frame, as parsed
 * @typedef {{from: string, channel: string, id: string, run: string, seq: number}} StreamFrameHead
 * @typedef {StreamFrameHead & {message: object}} OpenedStreamFrame
 * @typedef {StreamFrameHead & {flags: number, payload: Uint8Array}} DecryptedStreamFrame
 * @typedef {ControlFrame|OpenedStreamFrame|null} InboundFrame null for a frame to drop
 */

/**
 * @param {CryptoKey|null} openKey
 * @param {unknown} text the frame as it arrived
 * @returns {Promise<InboundFrame>}
 */
export async function openInboundFrame(openKey, text) {
  const decrypted = await decryptInboundFrame(openKey, text);
  if (!decrypted || 'frame' in decrypted) return decrypted;
  return withMessage(decrypted, await readInboundMessage(decrypted.flags, decrypted.payload));
}

/**
 * The first step: a control frame as it is, a stream frame decrypted.
 * @param {CryptoKey|null} openKey
 * @param {unknown} text
 * @returns {Promise<ControlFrame|DecryptedStreamFrame|null>}
 */
export async function decryptInboundFrame(openKey, text) {
  if (typeof text !== 'string') return null;
  let frame;
  try {
    frame = JSON.parse(text);
  } catch (_) {
    return null;
  }
  if (!frame || typeof frame !== 'object') return null;
  if (frame.type !== 'stream') return { frame };
  const { from, channel, id, body } = frame;
  if (!openKey || typeof body !== 'string' || typeof from !== 'string' || typeof channel !== 'string' || typeof id !== 'string') {
    return null;
  }
  try {
    const { run, seq, flags, payload } = await decryptStreamBody(openKey, from, channel, id, body);
    return { from, channel, id, run, seq, flags, payload };
  } catch (_) {
    return null;
  }
}

/**
 * The second step: the message of a decrypted payload, or null.
 * @param {number} flags
 * @param {Uint8Array} payload
 * @returns {Promise<object|null>}
 */
export async function readInboundMessage(flags, payload) {
  try {
    return await readStreamMessage(flags, payload);
  } catch (_) {
    return null;
  }
}

/** Whether the second step has a compressed message to inflate. */
export function isCompressed({ flags }) {
  return (flags & FLAG_DEFLATE) !== 0;
}

/**
 * @param {DecryptedStreamFrame} decrypted
 * @param {object|null} message
 * @returns {OpenedStreamFrame|null}
 */
export function withMessage({ from, channel, id, run, seq }, message) {
  return message ? { from, channel, id, run, seq, message } : null;
}
