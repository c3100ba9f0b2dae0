// The desktop app's media endpoint: a local listener opened as a preview
// tunnel in mode "media". Each local connection carries one HTTP request; the
// page reads its head from the connection's events, answers it from the media
// server and writes the answer back as numbered pieces.

import { listenNative, nativeCommand } from '../base/host.js';
import { resetPreviewsOnce } from '../base/previews-reset.js';
import { joinPiece, mediaPieceWriter, PIECE_BYTES } from './media-pieces.js';
import { mediaResponse } from './serve.js';

// Granted once per connection: a request head must fit in it.
const HEAD_CREDIT = 65536;
const PREFERRED_PORT_BASE = 49152;
const PREFERRED_PORT_SPREAD = 8000;
const HEAD_END = '\r\n\r\n';
const TARGET = /^\/m\/([0-9a-f]{32})(?:\?.*)?$/s;
const LOOPBACK_HOSTS = ['127.0.0.1', 'localhost', '[::1]'];

/**
 * @typedef {object} MediaConnection
 * @property {string} text the request head received so far, one character per byte
 * @property {AbortController} controller stops the answer's body
 * @property {boolean} started the head is complete
 */

/** @type {Promise<string>|null} the listener's origin, while it lives */
let listener = null;

/**
 * Starts the page's media listener once and answers its origin
 * ("http://127.0.0.1:" + port). A failure, or the native side closing the
 * listener, lets the next call start a new one.
 * @returns {Promise<string>}
 */
export function startMediaListener() {
  if (!listener) {
    const started = openListener(() => {
      if (listener === started) listener = null;
    });
    listener = started;
    started.catch(() => {
      if (listener === started) listener = null;
    });
  }
  return listener;
}

/** @param {() => void} forget */
async function openListener(forget) {
  const tunnelId = crypto.randomUUID();
  /** @type {Map<string, MediaConnection>} */
  const connections = new Map();
  let port = '';
  /** @type {Array<() => void>} */
  const unlisten = [];
  const own = (handler) => ({ payload }) => {
    if (payload?.tunnelId === tunnelId) handler(payload);
  };
  const release = ({ streamId }) => {
    connections.get(streamId)?.controller.abort();
    connections.delete(streamId);
    nativeCommand('preview_close_socket', { streamId }).catch(() => {});
  };
  const listen = async (event, handler) => {
    unlisten.push(await listenNative(event, own(handler)));
  };
  try {
    await listen('preview-socket-open', ({ streamId }) => {
      connections.set(streamId, { text: '', controller: new AbortController(), started: false });
      nativeCommand('preview_credit', { streamId, bytes: HEAD_CREDIT }).catch(() => {});
    });
    await listen('preview-socket-bytes', ({ streamId, data }) => {
      const connection = connections.get(streamId);
      if (!connection || connection.started) return;
      connection.text += atob(data);
      if (!connection.text.includes(HEAD_END)) return;
      connection.started = true;
      // A client that ends its side right after the request sends the end
      // in the same burst; serving from the next task lets an end that
      // arrived with the request be seen before anything is written.
      setTimeout(() => serveMediaSocket(streamId, connection, port), 0);
    });
    await listen('preview-socket-fin', release);
    await listen('preview-socket-close', release);
    // A closed listener never speaks again: its subscriptions and any answers
    // still being written go with it.
    await listen('preview-listener-closed', () => {
      for (const stop of unlisten.splice(0)) stop();
      for (const connection of connections.values()) connection.controller.abort();
      connections.clear();
      forget();
    });
    await resetPreviewsOnce();
    const url = await nativeCommand('preview_start', {
      tunnelId,
      preferredPort: PREFERRED_PORT_BASE + Math.floor(Math.random() * PREFERRED_PORT_SPREAD),
      mode: 'media',
    });
    port = new URL(url).port;
    return url;
  } catch (error) {
    for (const stop of unlisten) stop();
    throw error;
  }
}

/**
 * @param {string} text the request head, one character per byte
 * @returns {{method: string, target: string, headers: Map<string, string>}}
 */
function parseRequestHead(text) {
  const end = text.indexOf(HEAD_END);
  const lines = (end < 0 ? text : text.slice(0, end)).split('\r\n');
  const [method = '', target = ''] = lines[0].split(' ');
  const headers = new Map();
  for (const line of lines.slice(1)) {
    const colon = line.indexOf(':');
    if (colon < 0) continue;
    headers.set(line.slice(0, colon).trim().toLowerCase(), line.slice(colon + 1).trim());
  }
  return { method, target, headers };
}

/**
 * The token a request may be served for: only requests to this listener by a
 * loopback name and its own port (so that no other site's name can lead a
 * browser here), for a path "/m/" + token.
 * @param {{target: string, headers: Map<string, string>}} request
 * @param {string} port
 * @returns {string|null}
 */
function acceptedToken({ target, headers }, port) {
  const host = headers.get('host');
  if (!LOOPBACK_HOSTS.some((name) => host === `${name}:${port}`)) return null;
  return TARGET.exec(target)?.[1] ?? null;
}

/** @param {import('./serve.js').MediaAnswer} answer */
function encodeHead({ status, reason, headers }) {
  let head = `HTTP/1.1 ${status} ${reason}\r\n`;
  for (const [name, value] of Object.entries(headers)) head += `${name}: ${value}\r\n`;
  return new TextEncoder().encode(`${head}Connection: close\r\n\r\n`);
}

/**
 * Answers the request of one local connection, then shuts its write side
 * down; any failure closes the socket instead.
 * @param {string} streamId
 * @param {MediaConnection} connection
 * @param {string} port the listener's own port
 */
export async function serveMediaSocket(streamId, connection, port) {
  const signal = connection.controller.signal;
  try {
    if (signal.aborted) throw signal.reason;
    const request = parseRequestHead(connection.text);
    const answer = mediaResponse(acceptedToken(request, port), request.headers.get('range'), request.method);
    const write = mediaPieceWriter(streamId);
    // The next piece is gathered while the writer waits for room: with one
    // write in flight (Android) the body would otherwise stand still for
    // every round trip.
    let room = write(encodeHead(answer));
    room.catch(() => {});
    const send = async (/** @type {Uint8Array} */ piece) => {
      await room;
      room = write(piece);
      room.catch(() => {});
    };
    if (answer.body) {
      /** @type {Uint8Array[]} */
      let parts = [];
      let length = 0;
      for await (const bytes of answer.body(signal)) {
        if (length > 0 && length + bytes.length > PIECE_BYTES) {
          await send(joinPiece(parts, length));
          parts = [];
          length = 0;
        }
        parts.push(bytes);
        length += bytes.length;
      }
      // A body stopped by the client's leaving is no complete answer.
      if (signal.aborted) throw signal.reason;
      if (length > 0) await send(joinPiece(parts, length));
    }
    await room;
    await write.flush();
    await nativeCommand('preview_shutdown_write', { streamId });
  } catch (_) {
    nativeCommand('preview_close_socket', { streamId }).catch(() => {});
  }
}
