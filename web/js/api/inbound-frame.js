// One frame from the relay, read and opened: the work of a frame that does
// not depend on what came before it, so that it can run off the page's main
// thread. The replay windows, which do depend on order, are consulted by the
// receiver with the run and sequence number this answers.

import { unsealStreamBody } from './stream-cipher.js';

/**
 * @typedef {{frame: object}} ControlFrame a frame other than a stream frame, as parsed
 * @typedef {{from: string, channel: string, id: string, run: string, seq: number, message: object}} OpenedStreamFrame
 * @typedef {ControlFrame|OpenedStreamFrame|null} InboundFrame null for a frame to drop
 */

/**
 * @param {CryptoKey|null} openKey
 * @param {unknown} text the frame as it arrived
 * @returns {Promise<InboundFrame>}
 */
export async function openInboundFrame(openKey, text) {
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
    const { run, seq, message } = await unsealStreamBody(openKey, from, channel, id, body);
    return { from, channel, id, run, seq, message };
  } catch (_) {
    return null;
  }
}
