// Small HTTP helpers shared by the service's endpoints.

import { timingSafeEqual } from 'node:crypto';

// The API and the object store answer any origin: every call carries its
// credential (a bearer token or a signed URL) in plain sight of the caller,
// never in a cookie, so a foreign page gains nothing from reading answers.
const CORS_HEADERS = {
  'access-control-allow-origin': '*',
  'access-control-allow-methods': 'GET, HEAD, PUT, POST, OPTIONS',
  'access-control-allow-headers': 'authorization, content-type, range, x-meta-name, x-meta-sealed',
  'access-control-expose-headers':
    'content-length, content-range, content-type, content-disposition, accept-ranges, x-meta-name, x-meta-sealed',
  'access-control-max-age': '600',
};

/** @param {import('node:http').ServerResponse} res */
export function allowAnyOrigin(res) {
  for (const [name, value] of Object.entries(CORS_HEADERS)) res.setHeader(name, value);
}

/**
 * @param {import('node:http').ServerResponse} res
 * @param {number} status
 * @param {unknown} value
 */
export function sendJson(res, status, value) {
  const body = Buffer.from(JSON.stringify(value));
  res.writeHead(status, { 'content-type': 'application/json; charset=utf-8', 'content-length': body.length });
  res.end(body);
}

/** @param {import('node:http').ServerResponse} res */
export function sendError(res, status, message) {
  sendJson(res, status, { error: message });
}

/**
 * Reads a whole request body, refusing one over the limit.
 * @param {import('node:http').IncomingMessage} req
 * @param {number} limit bytes
 * @returns {Promise<Buffer>}
 */
export function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        reject(Object.assign(new Error('Request body too large'), { status: 413 }));
        req.destroy();
        return;
      }
      parts.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

/** @returns {Promise<any>} */
export async function readJson(req, limit = 64 * 1024) {
  const body = await readBody(req, limit);
  try {
    return body.length ? JSON.parse(body.toString('utf8')) : {};
  } catch (_) {
    throw Object.assign(new Error('Request body is not JSON'), { status: 400 });
  }
}

/** Compares two texts in time that does not depend on where they differ. */
export function sameSecret(a, b) {
  const left = Buffer.from(String(a));
  const right = Buffer.from(String(b));
  return left.length === right.length && timingSafeEqual(left, right);
}

/** @param {import('node:http').IncomingMessage} req */
export function bearerToken(req) {
  const header = req.headers.authorization || '';
  return header.startsWith('Bearer ') ? header.slice(7) : '';
}
