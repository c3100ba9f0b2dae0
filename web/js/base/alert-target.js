// The alert a page opens at start: one kept in session storage by an earlier
// page of this tab, or the one the desktop app gave a tab opened from an
// alert. A tab opens the latter once only, so a reload does not open it again.

import { sharedState } from './shared-state.js';

const KEPT_TARGET = 'cadra-notification-target';
const NOTIFY_TAKEN = 'cadra-notify-tab';

/**
 * @typedef {object} AlertTarget
 * @property {string} device
 * @property {string} projectHash
 * @property {string} sessionId
 * @property {string} [rootSessionId]
 * @property {string} [projectName]
 * @property {string} [sessionTitle]
 * @property {string} [body]
 * @property {string} [eventId]
 */

function isAlertTarget(value) {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

/**
 * Takes the alert target that this page should open at start, if any.
 * @returns {AlertTarget|null}
 */
export function takeStartupAlertTarget() {
  try {
    const kept = sessionStorage.getItem(KEPT_TARGET);
    if (kept !== null) {
      sessionStorage.removeItem(KEPT_TARGET);
      const target = JSON.parse(kept);
      if (isAlertTarget(target)) return target;
    }
  } catch (_) {
    // A damaged or unreadable entry opens nothing.
  }
  const notify = globalThis.__CADRA_NOTIFY__;
  if (!isAlertTarget(notify)) return null;
  try {
    if (sessionStorage.getItem(NOTIFY_TAKEN) !== null) return null;
    sessionStorage.setItem(NOTIFY_TAKEN, '1');
  } catch (_) {
    return null;
  }
  return notify;
}

/**
 * At start, with credentials stored and outside the mobile shells (which hand
 * alerts over their own way), opens the start-up alert target through the
 * page's `openNotificationSession` when the page offers one.
 * @returns {Promise<void>}
 */
export async function openStartupAlert() {
  if (!sharedState.KEY || document.documentElement.classList.contains('native-mobile')) return;
  const target = takeStartupAlertTarget();
  const open = globalThis.openNotificationSession;
  if (target && typeof open === 'function') await open(target);
}
