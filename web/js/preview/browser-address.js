// What the user may type in the preview page's address field: a loopback
// address opens over plain http, a dotted host name over https, anything else
// is read relative to the page shown.

const LOOPBACK_START = /^(?:localhost|127\.0\.0\.1|\[::1\])(?::\d+)?(?:[/?#]|$)/i;
const DOTTED_HOST_START = /^[^\s./?#:]+(?:\.[^\s./?#:]+)+(?::\d+)?(?:[/?#]|$)/;

export const ADDRESS_REQUIRED = 'Enter an HTTP or HTTPS address.';
export const ADDRESS_INVALID = 'Enter a valid HTTP or HTTPS address.';

/**
 * @param {string} text what the user typed
 * @param {string} [base] the address shown now
 * @returns {string} an absolute http or https address
 * @throws {Error} with one of the two texts above
 */
export function normalizeBrowserAddress(text, base = '') {
  let address = String(text ?? '').trim();
  if (!address) throw new Error(ADDRESS_REQUIRED);
  if (LOOPBACK_START.test(address)) address = `http://${address}`;
  else if (DOTTED_HOST_START.test(address)) address = `https://${address}`;
  else if (address.startsWith('//')) address = `https:${address}`;
  let url;
  try {
    url = base ? new URL(address, base) : new URL(address);
  } catch (_) {
    throw new Error(ADDRESS_INVALID);
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.username || url.password) {
    throw new Error(ADDRESS_REQUIRED);
  }
  return url.href;
}
