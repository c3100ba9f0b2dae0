// The object-storage client. Files live in S3-style object storage and are
// reached through signed URLs that the API server hands out; most are sealed
// record by record with the account's file key, and only this page can open
// them.

import { sharedState } from '../base/shared-state.js';
import { deriveSealingKey, KEY_LABELS } from './account-keys.js';
import { loadAccountKey } from './key-store.js';
import { OFFICE_EXTENSIONS, extensionOf, previewTypeFor } from './preview-types.js';
import { openRecord, plainSizeOf, RECORD_BYTES, recordCount, SEALED_RECORD_BYTES } from './sealed-record.js';
import { serviceJson } from './service.js';

const READ_TRIES = 3;
const RETRY_WAIT_MS = 250;
// One ranged request covers this many records (64 MiB); a reader that stops
// early cancels the rest of its response. Each request costs the engine far
// more than its bytes: with 8 MiB requests a long read ran at half the speed
// of one fetch of the whole object.
const RECORDS_PER_REQUEST = 1024;
// Records of one reader being opened at once: the engine's decryption answers
// long after it was asked, so many must be under way to keep it busy while the
// storage answer streams in (32 read at about twice the rate of 8 in Chromium);
// memory stays bounded at 2 MiB per reader.
const RECORDS_OPENING = 32;
const OBJECT_URL_CACHE = 32;
const SIGNED_URL_CACHE = 256;
// A signed URL is used only while it stays valid at least this long, so a
// slow read never runs into its expiry.
const SIGNED_URL_MARGIN_MS = 60000;
const OFFICE_OPEN_LIMIT = 256 * 1024 * 1024;
const FILE_NAME_LIMIT = 255;

/** @returns {Error & {missing: true}} */
function fileNotFound() {
  return Object.assign(new Error('File not found'), { missing: true });
}

/** @type {Map<string, {url: string, expiresAt: number}>} */
const signedUrls = new Map();
/** @type {Map<string, Promise<string>>} */
const objectUrls = new Map();
/** @type {{base: CryptoKey, key: Promise<CryptoKey>}|null} the file key of the last account key seen */
let fileKey = null;

/**
 * The account's file key, or an error when this device has no account key
 * (any more) for the current service.
 */
async function requireFileKey() {
  const base = await loadAccountKey(sharedState.SERVER);
  if (!base) throw new Error('File storage key is unavailable');
  if (fileKey?.base !== base) fileKey = { base, key: deriveSealingKey(base, KEY_LABELS.files) };
  return fileKey.key;
}

/**
 * A signed GET URL of the stored object (also good for HEAD).
 * @param {string} key
 * @param {{download?: string, contentType?: string}} [options]
 */
async function signedUrl(key, { download, contentType } = {}) {
  const cacheKey = `${sharedState.SERVER}\n${key}\n${download ?? ''}\n${contentType ?? ''}`;
  const cached = signedUrls.get(cacheKey);
  if (cached && cached.expiresAt - Date.now() > SIGNED_URL_MARGIN_MS) return cached.url;
  const answer = await serviceJson('/api/storage/sign', {
    method: 'POST',
    body: { key, method: 'GET', download: download || undefined, contentType: contentType || undefined },
  });
  signedUrls.delete(cacheKey);
  signedUrls.set(cacheKey, { url: answer.url, expiresAt: Date.now() + Number(answer.expiresIn || 0) });
  if (signedUrls.size > SIGNED_URL_CACHE) signedUrls.delete(signedUrls.keys().next().value);
  return answer.url;
}

/**
 * Forgets a signed URL the store refused: its signature is no longer good
 * (the store's key changed, or the clocks disagree), so whoever asks next
 * must be given a fresh one.
 * @param {string} refused
 */
function forgetSignedUrl(refused) {
  for (const [cacheKey, { url }] of signedUrls) if (url === refused) signedUrls.delete(cacheKey);
}

/**
 * The "File not found" error for a 404 or 403 answer, or null for any other.
 * @param {Response} response
 * @param {string} url the signed URL it answered
 */
function missingFileError(response, url) {
  if (response.status === 403) forgetSignedUrl(url);
  return response.status === 404 || response.status === 403 ? fileNotFound() : null;
}

/**
 * What the storage says about an object.
 * @param {string} key
 * @returns {Promise<{stored: number, contentType: string, name: string, sealed: boolean}>}
 */
async function headObject(key) {
  const url = await signedUrl(key);
  let response;
  try {
    response = await fetch(url, { method: 'HEAD' });
  } catch (_) {
    throw new Error('Storage read failed');
  }
  const missing = missingFileError(response, url);
  if (missing) throw missing;
  if (!response.ok) throw new Error('Storage read failed');
  return {
    stored: Number(response.headers.get('content-length') || 0),
    contentType: response.headers.get('content-type') || '',
    name: decodeMetaName(response.headers.get('x-meta-name')),
    sealed: response.headers.get('x-meta-sealed') === '1',
  };
}

function decodeMetaName(value) {
  if (!value) return '';
  try {
    return decodeURIComponent(value);
  } catch (_) {
    return '';
  }
}

/** A file name that can be shown and saved as it is. */
function isUsableName(name) {
  if (typeof name !== 'string') return false;
  const length = [...name].length;
  return length >= 1 && length <= FILE_NAME_LIMIT && !/[\u0000-\u001f/\\]/.test(name);
}

function pause(ms, signal) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(done, ms);
    function done() {
      signal?.removeEventListener('abort', stop);
      resolve();
    }
    function stop() {
      clearTimeout(timer);
      reject(signal.reason);
    }
    signal?.addEventListener('abort', stop, { once: true });
  });
}

/**
 * The plain records of a stored file, in order, from `first` up to (not
 * including) `end`.
 * @param {string} key
 * @param {number} stored the stored size in bytes
 * @param {number} first the first record index
 * @param {{sealed?: boolean, signal?: AbortSignal, end?: number}} [options]
 * @returns {AsyncGenerator<Uint8Array>}
 */
async function* records(key, stored, first = 0, { sealed = true, signal, end } = {}) {
  const count = recordCount(stored, sealed);
  const stop = Math.min(end ?? count, count);
  const plainTotal = sealed ? plainSizeOf(stored) : stored;
  const recordKey = sealed ? await requireFileKey() : null;
  const storedRecord = sealed ? SEALED_RECORD_BYTES : RECORD_BYTES;
  const storedLength = (index) => Math.min(storedRecord, stored - index * storedRecord);
  // Decryption copies its input when it is asked, so sealed records are
  // gathered in one buffer over and over: a fresh array per record costs the
  // engine far more than the copy. Plain records are handed out as they are.
  const gathered = sealed ? new Uint8Array(storedRecord) : null;
  const recordBuffer = (length) => (gathered ? gathered.subarray(0, length) : new Uint8Array(length));

  // Records are opened several at a time while the next ones arrive, and
  // handed out strictly in order; at most this many wait opened or opening.
  /** @type {Array<{index: number, opened: Promise<Uint8Array>|Uint8Array}>} */
  const opening = [];
  let index = first;
  let tries = 0;
  while (index < stop || opening.length > 0) {
    signal?.throwIfAborted();
    const request = new AbortController();
    const onAbort = () => request.abort(signal.reason);
    signal?.addEventListener('abort', onAbort, { once: true });
    try {
      if (index < stop) {
        const batchEnd = Math.min(stop, index + RECORDS_PER_REQUEST);
        const url = await signedUrl(key);
        const range = `bytes=${index * storedRecord}-${Math.min(stored, batchEnd * storedRecord) - 1}`;
        const response = await fetch(url, { headers: { range }, signal: request.signal });
        const missing = missingFileError(response, url);
        if (missing) throw missing;
        if (response.status !== 206 || !response.body) throw new Error(`Storage answered ${response.status}`);
        const reader = response.body.getReader();
        let record = recordBuffer(storedLength(index));
        let filled = 0;
        while (index < batchEnd) {
          const { done, value } = await reader.read();
          if (done) throw new Error('Storage answer ended early');
          let at = 0;
          while (at < value.length && index < batchEnd) {
            const take = Math.min(record.length - filled, value.length - at);
            record.set(value.subarray(at, at + take), filled);
            filled += take;
            at += take;
            if (filled < record.length) continue;
            const opened = sealed ? openRecord(recordKey, index, record, plainTotal) : record;
            if (opened instanceof Promise) opened.catch(() => {});
            opening.push({ index, opened });
            index += 1;
            if (opening.length >= RECORDS_OPENING) {
              yield await opening[0].opened;
              opening.shift();
              tries = 0;
            }
            if (index < batchEnd) {
              record = recordBuffer(storedLength(index));
              filled = 0;
            }
          }
        }
      }
      while (index >= stop && opening.length > 0) {
        yield await opening[0].opened;
        opening.shift();
        tries = 0;
      }
    } catch (error) {
      if (signal?.aborted) throw signal.reason;
      if (error?.missing) throw error;
      // Records read but not yet handed out are read again with the retry.
      if (opening.length > 0) index = opening.splice(0).at(0).index;
      tries += 1;
      if (tries >= READ_TRIES) throw new Error('Storage read failed');
      await pause(RETRY_WAIT_MS * tries, signal);
    } finally {
      signal?.removeEventListener('abort', onAbort);
      request.abort();
    }
  }
}

/**
 * A URL for the whole file: a signed URL for a plain file; for a sealed one an
 * object URL of the file opened in memory (the last 32 are kept).
 * @param {string} key
 * @param {{download?: string, contentType?: string, sealed?: boolean}} [options]
 * @returns {Promise<string>}
 */
function url(key, { download, contentType, sealed = true } = {}) {
  if (!sealed) return signedUrl(key, { download, contentType });
  const cacheKey = `${sharedState.SERVER}\n${key}\n${contentType ?? ''}`;
  let entry = objectUrls.get(cacheKey);
  if (entry) {
    objectUrls.delete(cacheKey);
    objectUrls.set(cacheKey, entry);
    return entry;
  }
  entry = (async () => {
    const { stored } = await headObject(key);
    const parts = [];
    for await (const record of records(key, stored, 0, { sealed: true })) parts.push(record);
    return URL.createObjectURL(new Blob(parts, { type: contentType || 'application/octet-stream' }));
  })();
  objectUrls.set(cacheKey, entry);
  entry.catch(() => {
    if (objectUrls.get(cacheKey) === entry) objectUrls.delete(cacheKey);
  });
  while (objectUrls.size > OBJECT_URL_CACHE) {
    const [oldestKey, oldest] = objectUrls.entries().next().value;
    objectUrls.delete(oldestKey);
    oldest.then((objectUrl) => URL.revokeObjectURL(objectUrl), () => {});
  }
  return entry;
}

/**
 * @typedef {object} FileRecord
 * @property {string} key
 * @property {string} name
 * @property {number} size plain bytes
 * @property {number} stored stored bytes
 * @property {string} contentType
 * @property {boolean} sealed
 * @property {string} url downloads the file under its name; "" for most sealed files
 * @property {string} previewUrl shows the file inline; "" for most sealed files
 * @property {string} previewType the media type the key's extension gives
 */

/**
 * @param {string} key
 * @param {string} [name] the name to use when it is a usable file name
 * @returns {Promise<FileRecord>}
 */
async function fileInfo(key, name = '') {
  const head = await headObject(key);
  if (!head.sealed && storageClient.plainFilesRefused) throw new Error('File is not sealed');
  const fileName = isUsableName(name) ? name : isUsableName(head.name) ? head.name : key;
  const size = head.sealed ? plainSizeOf(head.stored) : head.stored;
  const previewType = previewTypeFor(key);
  let fileUrl = '';
  let previewUrl = '';
  if (!head.sealed) {
    fileUrl = await signedUrl(key, { download: fileName });
    previewUrl = await signedUrl(key, { contentType: previewType || head.contentType || undefined });
  } else if (
    previewType.startsWith('image/') ||
    (OFFICE_EXTENSIONS.has(extensionOf(key)) && size <= OFFICE_OPEN_LIMIT)
  ) {
    fileUrl = await url(key, { sealed: true, contentType: previewType, download: fileName });
    previewUrl = fileUrl;
  }
  return {
    key,
    name: fileName,
    size,
    stored: head.stored,
    contentType: head.contentType || 'application/octet-stream',
    sealed: head.sealed,
    url: fileUrl,
    previewUrl,
    previewType,
  };
}

export const storageClient = {
  /** Set from the account: plain (unsealed) files are no longer accepted. */
  plainFilesRefused: false,
  records,
  url,
  fileInfo,
};
