// The page's one shared state object. Every module imports it by name; each
// field has one owner that writes it.

import { readCredentials } from './credentials.js';

/**
 * @typedef {object} AppState the navigation position
 * @property {string|null} device the computer on screen
 * @property {{hash: string, name: string}|null} project
 * @property {string|null} session
 * @property {string|null} sessionPreview
 * @property {string|null} runtime
 * @property {boolean} isAgent
 */

/** @returns {AppState} */
export function emptyAppState() {
  return { device: null, project: null, session: null, sessionPreview: null, runtime: null, isAgent: false };
}

const credentials = readCredentials();

export const sharedState = {
  /** The account credential; "" when signed out. */
  KEY: credentials.key,
  /** The API base address without a trailing slash. */
  SERVER: credentials.server,
  appState: emptyAppState(),
  /** The session whose live events the page follows, or null. */
  wsSessionId: /** @type {string|null} */ (null),
  /** @type {Record<string, string>} computer name to display name */
  deviceDisplayNameMap: {},
};
