// Frames as the relay reads and passes them on. The relay needs a frame's
// address, never its body, and the body is nearly all of a frame (up to the
// frame limit): turning it into a string and back, and copying it, cost the
// relay far more than everything else it does. A frame whose body is its last
// field and plain text (no escapes, no control characters, valid UTF-8, as
// every sealed body is) is read without its body becoming a string, and its
// body is passed on in the bytes it came in. The frames that come out are the
// same text as JSON.parse and JSON.stringify would make; frames of any other
// shape go through them.

import { isUtf8 } from 'node:buffer';

const BODY_KEY = Buffer.from(',"body":"');
const FRAME_END = Buffer.from('"}');
const QUOTE = 0x22;
const BACKSLASH = 0x5c;
const CLOSE = 0x7d;
const SPACE = 0x20;

/**
 * Reads a frame's text into its fields. The body of a frame read from its
 * bytes is a Buffer: the body's text, a view into `data`. Throws where
 * JSON.parse would.
 * @param {Buffer} data
 * @returns {any}
 */
export function readFrame(data) {
  const at = data.indexOf(BODY_KEY);
  const bodyStart = at + BODY_KEY.length;
  const bodyEnd = data.length - FRAME_END.length;
  if (at > 0 && bodyStart <= bodyEnd && data[bodyEnd] === QUOTE && data[bodyEnd + 1] === CLOSE) {
    const body = data.subarray(bodyStart, bodyEnd);
    // The key found is the outer object's own: its quotes cannot be inside a
    // string (they would be escaped there), and within a nested value the
    // text before it cannot be closed by a single brace.
    const head = isPlainText(body) ? parseOrNull(`${data.toString('utf8', 0, at)}}`) : null;
    if (head !== null && typeof head === 'object') {
      head.body = body;
      return head;
    }
  }
  return JSON.parse(data.toString('utf8'));
}

/**
 * The text of a stream frame passed on, from the fields of one read by
 * readFrame. A body read from a frame's bytes goes on in them: the new head
 * is written over the old one in front of it when it fits (the relay owns a
 * message's bytes once its socket has handed them over), else copied.
 * @param {Buffer} data the frame read
 * @param {{from: string, channel: string, id: string, body: string|Buffer}} frame
 * @returns {string|Buffer} the frame's text
 */
export function passedOnFrame(data, { from, channel, id, body }) {
  if (typeof body === 'string') return JSON.stringify({ type: 'stream', from, channel, id, body });
  const head = Buffer.from(JSON.stringify({ type: 'stream', from, channel, id, body: '' }).slice(0, -FRAME_END.length));
  const room = body.byteOffset - data.byteOffset;
  if (head.length > room) return Buffer.concat([head, body, FRAME_END]);
  const start = room - head.length;
  head.copy(data, start);
  return data.subarray(start);
}

function parseOrNull(text) {
  try {
    return JSON.parse(text);
  } catch (_) {
    return null;
  }
}

/** Whether JSON text between quotes stands for itself, unchanged by parsing and writing it again. */
function isPlainText(bytes) {
  return bytes.indexOf(QUOTE) < 0 && bytes.indexOf(BACKSLASH) < 0 && !hasControlByte(bytes) && isUtf8(bytes);
}

/** Whether any byte is below 0x20, four bytes at a time. */
function hasControlByte(bytes) {
  const lead = Math.min(bytes.length, (4 - (bytes.byteOffset & 3)) & 3);
  const wordCount = (bytes.length - lead) >>> 2;
  for (let i = 0; i < lead; i++) if (bytes[i] < SPACE) return true;
  if (wordCount > 0) {
    const words = new Uint32Array(bytes.buffer, bytes.byteOffset + lead, wordCount);
    for (let w = 0; w < wordCount; w++) {
      const word = words[w];
      // Non-zero exactly when some byte of the word is below 0x20.
      if (((word - 0x20202020) & ~word & 0x80808080) !== 0) return true;
    }
  }
  for (let i = lead + wordCount * 4; i < bytes.length; i++) if (bytes[i] < SPACE) return true;
  return false;
}
