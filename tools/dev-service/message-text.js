// The UTF-8 JSON text of a stream message, as the page writes it
// (JSON.stringify). A tunnel message's data may be given as the bytes
// themselves: they go into the text as Base64, written straight into the
// result instead of through a string of their own.

import { base64TextLength, writeBase64Text } from './base64-text.js';

/**
 * @param {object & {data?: unknown}} message with bytes in `data`, `data` must be its last key
 * @param {(size: number) => Buffer} [allocate] where the text of a message with bytes goes
 * @returns {Buffer}
 */
export function messageText(message, allocate = Buffer.allocUnsafe) {
  const { data } = message;
  if (!(data instanceof Uint8Array)) return Buffer.from(JSON.stringify(message));
  const { data: _, ...rest } = message;
  const before = JSON.stringify(rest);
  const head = `${before.slice(0, -1)}${before.length > 2 ? ',' : ''}"data":"`;
  const headBytes = Buffer.byteLength(head);
  const text = allocate(headBytes + base64TextLength(data.length) + 2);
  text.write(head, 0);
  const at = writeBase64Text(text, headBytes, data);
  text.write('"}', at, 'latin1');
  return text;
}
