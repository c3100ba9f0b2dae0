// The stored list of forwarded ports: one list of {device, url} per API base,
// in local storage, so that the panel shows the same ports after a reload.

export const PREVIEW_PORTS_ITEM = 'cadra-preview-ports';

/**
 * @typedef {{device: string, url: string}} StoredPort
 */

/**
 * The stored object; anything that is not a JSON object counts as empty.
 * @returns {Record<string, unknown>}
 */
export function readStoredPorts() {
  try {
    const value = JSON.parse(localStorage.getItem(PREVIEW_PORTS_ITEM) ?? 'null');
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch (_) {
    return {};
  }
}

/**
 * The stored entries of one API base, as they were written.
 * @param {string} server
 * @returns {unknown[]}
 */
export function storedPortsOf(server) {
  const list = readStoredPorts()[server];
  return Array.isArray(list) ? list : [];
}

/**
 * Replaces one API base's list and keeps the others'. Storage errors are
 * ignored: the list is a convenience.
 * @param {string} server
 * @param {StoredPort[]} ports
 */
export function saveStoredPorts(server, ports) {
  try {
    const stored = readStoredPorts();
    stored[server] = ports;
    localStorage.setItem(PREVIEW_PORTS_ITEM, JSON.stringify(stored));
  } catch (_) {
    // Nothing more to do when storage is full or unavailable.
  }
}
