// What a page that fills a desktop tab reports to its tab and takes from it:
// the tab's title and session, sessions opened from alerts, and the start-up
// wiring. Outside a desktop app with tabs every function here does nothing.
import { desktopPageInterface, isDesktopTabsHost } from './desktop-host.js';
import { sharedState } from './shared-state.js';
import { installTabShortcuts } from './tab-shortcuts.js';

/** @typedef {import('./alert-target.js').AlertTarget} AlertTarget */

const ignore = () => {};

/**
 * The title each page last gave its tab, so an unchanged title is not sent
 * again on every redraw.
 * @type {WeakMap<object, string>}
 */
const lastTitleSent = new WeakMap();

/**
 * Sends a tab command through the window's desktop host.
 * @returns {Promise<any>}
 */
function sendTabCommand(win, command, args) {
  const host = desktopPageInterface(win);
  if (!host) return Promise.reject(new Error('The desktop app is not available'));
  return Promise.resolve().then(() => host.invoke(command, args));
}

/**
 * Reports the page's title for its tab, once per change.
 * @param {string} title
 * @param {any} [win]
 */
export function setTabTitle(title, win = globalThis) {
  if (!isDesktopTabsHost(win)) return;
  const text = String(title ?? '');
  if (lastTitleSent.get(win) === text) return;
  lastTitleSent.set(win, text);
  sendTabCommand(win, 'macos_tabs_set_title', { title: text }).catch(() => {
    // Forget the title so the next call sends it again; a newer title sent in
    // the meantime stays remembered.
    if (lastTitleSent.get(win) === text) lastTitleSent.delete(win);
  });
}

/**
 * Reports the session the page shows, or none.
 * @param {string|null|undefined} session
 * @param {any} [win]
 */
export function setTabSession(session, win = globalThis) {
  if (!isDesktopTabsHost(win)) return;
  sendTabCommand(win, 'macos_tabs_set_session', { session: session || '' }).catch(ignore);
}

/**
 * Hands an alert's session to the tabs: the tab that shows it, or a new one.
 * @param {AlertTarget} alert
 * @param {any} [win]
 * @returns {boolean} false when the caller must open the session itself
 */
export function openSessionInTab(alert, win = globalThis) {
  if (!isDesktopTabsHost(win)) return false;
  const session = alert?.rootSessionId || alert?.sessionId || '';
  sendTabCommand(win, 'macos_tabs_open_session', { session, target: alert }).catch(ignore);
  return true;
}

/**
 * Start-up wiring of a page that fills a tab: clears the session a previous
 * page of the tab reported, opens the sessions the tabs hand over (unless the
 * page already follows that session live), and installs the tab shortcuts.
 * @param {any} [win]
 * @returns {Promise<void>} settles once the hand-over listener is in place (never rejects)
 */
export function initDesktopTabs(win = globalThis) {
  if (!isDesktopTabsHost(win)) return Promise.resolve();
  sendTabCommand(win, 'macos_tabs_set_session', { session: '' }).catch(ignore);

  /** @param {{payload: AlertTarget}} event */
  const onNotify = ({ payload }) => {
    if (!payload || typeof payload !== 'object') return;
    const followed = sharedState.wsSessionId;
    if (followed && payload.sessionId === followed) return;
    const open = win.openNotificationSession;
    if (typeof open === 'function') Promise.resolve().then(() => open(payload)).catch(ignore);
  };
  const listening = Promise.resolve()
    .then(() => desktopPageInterface(win).listen('macos-tabs-notify', onNotify))
    .then(ignore, ignore);

  installTabShortcuts(win, (command, args) => {
    sendTabCommand(win, command, args).catch(ignore);
  });
  return listening;
}
