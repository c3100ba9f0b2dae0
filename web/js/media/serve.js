// The page's media server. A video or audio element, or the native download,
// can only fetch plain bytes with HTTP range requests, while stored files are
// sealed records that only this page can open. A media token names one file;
// a request for the token gets status, headers and a body that produces
// exactly the requested bytes. The local endpoints (the media listener of the
// desktop app and the service worker) carry these answers.

import { RECORD_BYTES } from '../api/sealed-record.js';
import { MediaSession } from './media-session.js';
import { mediaDelayMs } from './media-settings.js';

const MAX_TOKENS = 8;
const FALLBACK_TYPE = 'application/octet-stream';
const RANGE = /^bytes=(\d*)-(\d*)$/;

const REASONS = { 200: 'OK', 206: 'Partial Content', 404: 'Not Found', 416: 'Range Not Satisfiable' };

/** @type {Map<string, MediaSession>} oldest first */
const sessions = new Map();

/**
 * @typedef {object} MediaAnswer
 * @property {number} status
 * @property {string} reason
 * @property {Record<string, string>} headers in the order they are to be sent
 * @property {((signal?: AbortSignal) => AsyncGenerator<Uint8Array>)|null} body
 */

/**
 * Issues a token for a file; the oldest token goes when there are more than 8.
 * @param {import('./media-session.js').MediaFile} file
 * @param {{download?: boolean, refresh?: () => Promise<import('./media-session.js').MediaFile>}} [options]
 * @returns {string} 32 lowercase hexadecimal characters
 */
export function createMediaToken(file, { download = false, refresh } = {}) {
  const token = crypto.randomUUID().replaceAll('-', '');
  const { key, name, size, stored, sealed, previewType } = file;
  sessions.set(token, new MediaSession(token, { key, name, size, stored, sealed, previewType }, { download, refresh }));
  while (sessions.size > MAX_TOKENS) closeMediaToken(sessions.keys().next().value);
  return token;
}

/** @param {string} token */
export function closeMediaToken(token) {
  const session = sessions.get(token);
  if (!session) return;
  sessions.delete(token);
  session.close();
}

/** Closes every token of the file viewer; downloads keep theirs. */
export function closeViewerMedia() {
  for (const [token, session] of [...sessions]) if (!session.download) closeMediaToken(token);
}

/**
 * The byte range a Range header asks for. Anything but one "bytes=" range
 * answers the whole file; a range that names nothing inside it answers 416.
 * @param {string|null|undefined} header
 * @param {number} size
 * @returns {{status: 200|206|416, start: number, end: number}}
 */
function requestedRange(header, size) {
  const match = RANGE.exec(String(header ?? '').trim());
  if (!match || (match[1] === '' && match[2] === '')) return { status: 200, start: 0, end: size };
  let start;
  let end;
  if (match[1] === '') {
    start = Math.max(0, size - Number(match[2]));
    end = size;
  } else {
    start = Number(match[1]);
    end = match[2] === '' ? size : Math.min(size, Number(match[2]) + 1);
  }
  return start < end ? { status: 206, start, end } : { status: 416, start: 0, end: 0 };
}

/**
 * @param {string|null|undefined} token
 * @param {string|null|undefined} range the Range header
 * @param {string} [method]
 * @returns {MediaAnswer}
 */
export function mediaResponse(token, range, method = 'GET') {
  const session = token ? sessions.get(token) : undefined;
  if (!session || session.closed) {
    return { status: 404, reason: REASONS[404], headers: { 'Content-Length': '0' }, body: null };
  }
  const { size, previewType } = session.file;
  const { status, start, end } = requestedRange(range, size);
  /** @type {Record<string, string>} */
  const headers = {
    'Content-Type': previewType || FALLBACK_TYPE,
    'Accept-Ranges': 'bytes',
    'Cache-Control': 'no-store',
    'Content-Length': String(end - start),
  };
  if (status === 206) headers['Content-Range'] = `bytes ${start}-${end - 1}/${size}`;
  if (status === 416) headers['Content-Range'] = `bytes */${size}`;
  const bodiless = method === 'HEAD' || status === 416 || start === end;
  return {
    status,
    reason: REASONS[status],
    headers,
    body: bodiless ? null : (signal) => mediaBody(session, start, end, signal),
  };
}

/**
 * The bytes [start, end) of the session's file, as slices of its records.
 * @param {MediaSession} session
 * @param {number} start
 * @param {number} end
 * @param {AbortSignal} [signal]
 * @returns {AsyncGenerator<Uint8Array>}
 */
export async function* mediaBody(session, start, end, signal) {
  const last = Math.ceil(end / RECORD_BYTES);
  const first = Math.floor(start / RECORD_BYTES);
  /** @type {import('./media-session.js').MediaReader} */
  const reader = { at: first, from: first, runs: new Set(), done: false };
  session.active += 1;
  if (session.release) clearTimeout(session.release);
  session.release = null;
  try {
    // Set once a refresh was tried; a record that arrives clears it, so a file
    // that vanishes again before any record arrived ends the body.
    let refreshed = false;
    for (let i = first; i < last && !signal?.aborted && !session.closed; ) {
      const asked = session.file;
      let record;
      try {
        record = await session.record(reader, i, last);
      } catch (error) {
        if (error?.retry && !session.closed) continue;
        if (refreshed) throw error;
        refreshed = true;
        // A read of a file record that another reader has refreshed meanwhile
        // only needs asking again.
        if (!error?.missing || session.file === asked) await session.refreshFile(error);
        continue;
      }
      refreshed = false;
      const offset = i * RECORD_BYTES;
      yield record.subarray(Math.max(0, start - offset), Math.min(record.length, end - offset));
      i += 1;
    }
  } finally {
    reader.done = true;
    session.active -= 1;
    if (session.active === 0 && session.download && !session.closed) {
      session.release = setTimeout(() => closeMediaToken(session.token), mediaDelayMs('releaseMs'));
    }
    setTimeout(() => {
      for (const run of reader.runs) if (!session.awaited(run)) run.abort.abort();
      session.poke();
    }, mediaDelayMs('pruneMs'));
  }
}
