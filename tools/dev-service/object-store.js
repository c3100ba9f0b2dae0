// An S3-style object store in memory: objects with their media type, name and
// sealed flag, reached only through signed, expiring URLs, with single range
// requests. It counts the reads that return object bytes.

import { createHmac, randomBytes } from 'node:crypto';
import { allowAnyOrigin, readBody, sameSecret } from './http.js';

const PREFIX = '/store/';
const MAX_KEY_LENGTH = 1024;
const MAX_OBJECT_BYTES = 2 ** 31 - 1;

/** @param {string} key */
export function isValidObjectKey(key) {
  return (
    typeof key === 'string' &&
    key.length >= 1 &&
    key.length <= MAX_KEY_LENGTH &&
    !key.startsWith('/') &&
    !/[\u0000-\u001f\u007f\\]/.test(key) &&
    !key.split('/').some((segment) => segment === '' || segment === '.' || segment === '..')
  );
}

/**
 * One range of a single "bytes=" range header, or null to answer the whole
 * object; {unsatisfiable} when it names nothing inside it.
 * @param {string|undefined} header
 * @param {number} size
 */
export function parseRange(header, size) {
  const match = /^bytes=(\d*)-(\d*)$/.exec(String(header ?? '').trim());
  if (!match || (match[1] === '' && match[2] === '')) return null;
  let start;
  let end;
  if (match[1] === '') {
    start = Math.max(0, size - Number(match[2]));
    end = size;
  } else {
    start = Number(match[1]);
    end = match[2] === '' ? size : Math.min(size, Number(match[2]) + 1);
  }
  return start < end ? { start, end } : { unsatisfiable: true };
}

function contentDisposition(download) {
  const ascii = download.replace(/[^\x20-\x7e]|["\\]/g, '_');
  return `attachment; filename="${ascii}"; filename*=UTF-8''${encodeURIComponent(download)}`;
}

export class ObjectStore {
  /** @type {Map<string, {data: Buffer, contentType: string, name: string, sealed: boolean}>} */
  #objects = new Map();
  #secret = randomBytes(32);
  /** Reads that returned object bytes (GET requests answered 200 or 206). */
  reads = 0;

  /**
   * @param {{baseUrl: () => string, urlLifetimeMs: number}} options
   */
  constructor({ baseUrl, urlLifetimeMs }) {
    this.baseUrl = baseUrl;
    this.urlLifetimeMs = urlLifetimeMs;
  }

  /**
   * @param {string} key
   * @param {Buffer} data
   * @param {{contentType?: string, name?: string, sealed?: boolean}} [meta]
   */
  put(key, data, { contentType = 'application/octet-stream', name = '', sealed = false } = {}) {
    if (!isValidObjectKey(key)) throw new Error(`Invalid object key: ${key}`);
    this.#objects.set(key, { data, contentType, name, sealed });
  }

  /** @param {string} key */
  delete(key) {
    return this.#objects.delete(key);
  }

  /**
   * A signed URL for one object; GET URLs also answer HEAD.
   * @param {{key: string, method: 'GET'|'PUT', download?: string, contentType?: string}} request
   * @returns {{url: string, expiresIn: number}}
   */
  sign({ key, method, download = '', contentType = '' }) {
    const expires = String(Date.now() + this.urlLifetimeMs);
    const query = new URLSearchParams({ method, expires });
    if (download) query.set('download', download);
    if (contentType) query.set('type', contentType);
    query.set('sig', this.#signature(key, query));
    const path = key.split('/').map(encodeURIComponent).join('/');
    return { url: `${this.baseUrl()}${PREFIX}${path}?${query}`, expiresIn: this.urlLifetimeMs };
  }

  #signature(key, query) {
    const fields = [key, query.get('method'), query.get('expires'), query.get('download') ?? '', query.get('type') ?? ''];
    return createHmac('sha256', this.#secret).update(fields.join('\n')).digest('base64url');
  }

  /** @param {string} pathname */
  handles(pathname) {
    return pathname.startsWith(PREFIX);
  }

  /**
   * @param {import('node:http').IncomingMessage} req
   * @param {import('node:http').ServerResponse} res
   * @param {URL} url
   */
  async handle(req, res, url) {
    allowAnyOrigin(res);
    if (req.method === 'OPTIONS') {
      res.writeHead(204).end();
      return;
    }
    let key;
    try {
      key = decodeURIComponent(url.pathname.slice(PREFIX.length));
    } catch (_) {
      res.writeHead(400).end();
      return;
    }
    const signedMethod = req.method === 'HEAD' ? 'GET' : req.method;
    const query = url.searchParams;
    const expires = Number(query.get('expires'));
    if (
      !isValidObjectKey(key) ||
      query.get('method') !== signedMethod ||
      !(expires > Date.now()) ||
      !sameSecret(query.get('sig') ?? '', this.#signature(key, query))
    ) {
      res.writeHead(403, { 'content-type': 'text/plain' }).end('Access denied');
      return;
    }
    if (req.method === 'PUT') {
      await this.#receive(req, res, key);
      return;
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405).end();
      return;
    }
    const object = this.#objects.get(key);
    if (!object) {
      res.writeHead(404, { 'content-type': 'text/plain' }).end('No such key');
      return;
    }
    this.#answer(req, res, object, query);
  }

  async #receive(req, res, key) {
    const data = await readBody(req, MAX_OBJECT_BYTES);
    let name = '';
    try {
      name = decodeURIComponent(String(req.headers['x-meta-name'] ?? ''));
    } catch (_) {
      name = '';
    }
    this.put(key, data, {
      contentType: req.headers['content-type'] || 'application/octet-stream',
      name,
      sealed: req.headers['x-meta-sealed'] === '1',
    });
    res.writeHead(200).end();
  }

  #answer(req, res, object, query) {
    const size = object.data.length;
    const headers = {
      'content-type': query.get('type') || object.contentType,
      'accept-ranges': 'bytes',
      'x-meta-sealed': object.sealed ? '1' : '0',
    };
    if (object.name) headers['x-meta-name'] = encodeURIComponent(object.name);
    if (query.get('download')) headers['content-disposition'] = contentDisposition(query.get('download'));
    const range = parseRange(req.headers.range, size);
    if (range?.unsatisfiable) {
      res.writeHead(416, { ...headers, 'content-range': `bytes */${size}`, 'content-length': 0 }).end();
      return;
    }
    const { start, end } = range ?? { start: 0, end: size };
    const status = range ? 206 : 200;
    if (range) headers['content-range'] = `bytes ${start}-${end - 1}/${size}`;
    res.writeHead(status, { ...headers, 'content-length': end - start });
    if (req.method === 'HEAD') {
      res.end();
      return;
    }
    this.reads += 1;
    res.end(object.data.subarray(start, end));
  }
}
