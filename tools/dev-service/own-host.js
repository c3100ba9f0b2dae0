// The service answers only requests addressed to itself by a loopback name.
// A page on another site can point its own host name at 127.0.0.1 (DNS
// rebinding) and then reach the service as a same-origin server, so neither
// the Origin header nor CORS protects it; the Host header still carries the
// foreign name and gives the trick away.

const LOOPBACK_NAMES = ['127.0.0.1', 'localhost', '[::1]'];

/**
 * The Host header values the service accepts on the given port.
 * @param {number} port
 * @returns {Set<string>}
 */
export function ownHosts(port) {
  return new Set(LOOPBACK_NAMES.map((name) => `${name}:${port}`));
}

/**
 * @param {import('node:http').IncomingMessage} req
 * @param {Set<string>} hosts from ownHosts
 */
export function isAddressedToUs(req, hosts) {
  const host = req.headers.host;
  return typeof host === 'string' && hosts.has(host.toLowerCase());
}
