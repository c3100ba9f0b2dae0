// The stored credentials of this app: the account credential under "_ak" and
// the service's API base under "_as", in local storage so that every page and
// tab of the app shares them.

const KEY_ITEM = '_ak';
const SERVER_ITEM = '_as';

/** @returns {{key: string, server: string}} empty texts when signed out */
export function readCredentials() {
  try {
    return {
      key: localStorage.getItem(KEY_ITEM) || '',
      server: localStorage.getItem(SERVER_ITEM) || '',
    };
  } catch (_) {
    return { key: '', server: '' };
  }
}

/**
 * @param {string} key
 * @param {string} server
 */
export function writeCredentials(key, server) {
  localStorage.setItem(KEY_ITEM, key);
  localStorage.setItem(SERVER_ITEM, server);
}

export function clearCredentials() {
  try {
    localStorage.removeItem(KEY_ITEM);
    localStorage.removeItem(SERVER_ITEM);
  } catch (_) {
    // Nothing is stored where storage is unavailable.
  }
}

/**
 * The API base as the page keeps it: an http or https address without a
 * trailing slash, or null when the text is no such address.
 * @param {string} text
 */
export function normalizeServerAddress(text) {
  let url;
  try {
    url = new URL(String(text ?? '').trim());
  } catch (_) {
    return null;
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.username || url.password) return null;
  if (url.search || url.hash) return null;
  return `${url.origin}${url.pathname}`.replace(/\/+$/, '');
}
