// Test controls of the development service, under /__control/. They exist only
// when the service was started with test controls, and every call must carry
// the control token that the service printed: a web page cannot send that
// header without a preflight, which these endpoints never grant, so no page
// can reach them.

import { readJson, sameSecret, sendError, sendJson } from './http.js';

export const CONTROL_PREFIX = '/__control/';

/**
 * @param {import('node:http').IncomingMessage} req
 * @param {import('node:http').ServerResponse} res
 * @param {URL} url
 * @param {{token: string, service: import('./service.js').DevService}} context
 */
export async function handleControl(req, res, url, { token, service }) {
  if (!sameSecret(req.headers['x-control-token'] ?? '', token)) {
    sendError(res, 403, 'Control token required');
    return;
  }
  const path = url.pathname.slice(CONTROL_PREFIX.length);
  if (req.method === 'GET' && path === 'stats') {
    sendJson(res, 200, service.stats());
    return;
  }
  if (req.method !== 'POST') {
    sendError(res, 405, 'Method not allowed');
    return;
  }
  const body = await readJson(req);
  const computer = /^computers\/([^/]+)$/.exec(path);
  if (computer) {
    const name = decodeURIComponent(computer[1]);
    if (!service.computers.includes(name)) {
      sendError(res, 404, `No computer named ${name}`);
      return;
    }
    await service.setComputerOnline(name, body.online !== false);
    sendJson(res, 200, { name, online: body.online !== false });
  } else if (path === 'relay/cut') {
    service.relay.cut();
    sendJson(res, 200, {});
  } else if (path === 'faults') {
    const delayMs = Number(body.delayMs ?? 0);
    service.relay.faults = {
      delayMs: Number.isFinite(delayMs) && delayMs > 0 ? delayMs : 0,
      duplicate: body.duplicate === true,
    };
    sendJson(res, 200, service.relay.faults);
  } else {
    sendError(res, 404, 'Unknown control');
  }
}
