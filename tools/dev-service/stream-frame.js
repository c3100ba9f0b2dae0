// The text of a stream frame from the Bridge to the relay: the same text as
// JSON.stringify({type: "stream", to, channel, id, body}) with the body being
// the run, "." and the sealed body in Base64, built into one buffer so that a
// large sealed body never becomes a string (see base64-text.js).

import { base64TextLength, writeBase64Text } from './base64-text.js';

/**
 * @param {{to: string, channel: string, id: string}} address
 * @param {string} run the sender's run
 * @param {Uint8Array} sealed the sealed body's bytes
 * @returns {Buffer} UTF-8 text, to be sent as a text frame
 */
export function streamFrameText({ to, channel, id }, run, sealed) {
  // The body's characters need no escaping, so the text ends in `${run}."}`
  // with the Base64 going in before the closing quote.
  const head = JSON.stringify({ type: 'stream', to, channel, id, body: `${run}.` }).slice(0, -2);
  const headBytes = Buffer.byteLength(head);
  const text = Buffer.allocUnsafe(headBytes + base64TextLength(sealed.length) + 2);
  text.write(head, 0);
  const at = writeBase64Text(text, headBytes, sealed);
  text.write('"}', at, 'latin1');
  return text;
}
