// Local preview addresses: what the user may type to name a web server port,
// turned into the target that a preview forwards.

/**
 * @typedef {object} PreviewTarget
 * @property {number} port 1 to 65535
 * @property {string} pathname
 * @property {string} search
 * @property {string} hash
 * @property {string} displayUrl the address as the URL parser writes it
 */

const LOOPBACK_HOSTS = new Set(['localhost', '127.0.0.1', '::1']);

/**
 * The preview target of a plain-http loopback address, or null.
 * @param {string} address
 * @returns {PreviewTarget|null}
 */
export function parsePreviewTarget(address) {
  let url;
  try {
    url = new URL(String(address));
  } catch (_) {
    return null;
  }
  if (url.protocol !== 'http:' || url.username || url.password) return null;
  const host = url.hostname.replace(/^\[(.*)\]$/, '$1').toLowerCase();
  if (!LOOPBACK_HOSTS.has(host)) return null;
  const port = url.port ? Number(url.port) : 80;
  if (!Number.isInteger(port) || port < 1 || port > 65535) return null;
  return { port, pathname: url.pathname, search: url.search, hash: url.hash, displayUrl: url.href };
}

const BARE_PORT = /^\d{1,5}$/;
const LOOPBACK_PREFIX = /^(?:localhost|127\.0\.0\.1|\[::1\])(?::\d+)?(?:[/?#]|$)/i;

/**
 * What the user typed: a bare port, a loopback address without a scheme, or
 * a whole address.
 * @param {string} text
 * @returns {PreviewTarget|null}
 */
export function parsePreviewInput(text) {
  const input = String(text ?? '').trim();
  if (BARE_PORT.test(input)) return parsePreviewTarget(`http://127.0.0.1:${input}/`);
  if (LOOPBACK_PREFIX.test(input)) return parsePreviewTarget(`http://${input}`);
  return parsePreviewTarget(input);
}
