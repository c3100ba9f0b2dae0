// The app page: the account's computers, the computer on screen, and the top
// bar's Remote preview button. A user without credentials is sent to the
// landing page first.

import { initDesktopTabs, setTabTitle } from '../base/desktop-tabs.js';
import { openStartupAlert } from '../base/alert-target.js';
import { loadingSpinner } from '../base/loading.js';
import { sharedState } from '../base/shared-state.js';
import { loadAccountSettings, signOut } from '../api/account.js';
import { loadDevices } from '../api/devices.js';
import { loadAccountKey } from '../api/key-store.js';
import { realtime } from '../api/realtime.js';
import { ServiceError } from '../api/service.js';
import { breadcrumbMarkup, deviceListMarkup, deviceViewMarkup, errorMarkup } from './device-markup.js';
import { navigateToAlert, navigateToDevice, restoreNavigation } from './navigation.js';

const LANDING_PAGE = 'landing.html';

/** @type {import('../api/devices.js').Device[]|null} null while loading */
let devices = null;
/** @type {{message: string, signedOut: boolean}|null} */
let loadError = null;
// Raised with every load, so an answer that arrives after a newer load
// started is dropped.
let loadGeneration = 0;
// Whether the relay has reported which computers are online; until then the
// list's own report stands.
let presenceKnown = false;

function elements() {
  return {
    content: /** @type {HTMLElement} */ (document.getElementById('content')),
    breadcrumb: /** @type {HTMLElement} */ (document.getElementById('breadcrumb')),
    previewButton: /** @type {HTMLButtonElement} */ (document.getElementById('preview-button')),
  };
}

/** The computer on screen, when the list knows it. */
function currentDevice() {
  const name = sharedState.appState.device;
  return (name && devices?.find((device) => device.name === name)) || null;
}

/**
 * @param {HTMLElement} content
 * @param {string|null|undefined} name
 */
function focusDeviceCard(content, name) {
  const card = [...content.querySelectorAll('[data-device]')].find((el) => el.getAttribute('data-device') === name);
  /** @type {HTMLElement|undefined} */ (card)?.focus({ preventScroll: true });
}

/** @param {import('../api/devices.js').Device} device */
function isDeviceOnline(device) {
  return presenceKnown ? realtime.isOnline(device.name) : device.online;
}

function render() {
  const { content, breadcrumb, previewButton } = elements();
  const device = currentDevice();
  // Redrawing replaces the cards; the focused one keeps the focus.
  const focusedDevice = content.contains(document.activeElement)
    ? document.activeElement?.getAttribute('data-device')
    : null;
  breadcrumb.innerHTML = breadcrumbMarkup(device ? device.displayName : null);
  setTabTitle(device ? device.displayName : 'Cadra', window);
  previewButton.disabled = !device;
  previewButton.title = device ? `Remote preview on ${device.displayName}` : 'Choose a computer first';
  if (loadError) {
    content.innerHTML = errorMarkup(
      loadError.message,
      loadError.signedOut ? { action: 'sign-in', label: 'Sign in again' } : { action: 'retry', label: 'Try again' },
    );
  } else if (!devices) {
    content.innerHTML = `<div class="content-loading">${loadingSpinner({ label: 'Loading computers' })}</div>`;
  } else if (device) {
    content.innerHTML = deviceViewMarkup(device, isDeviceOnline(device));
  } else {
    content.innerHTML = deviceListMarkup(devices, isDeviceOnline);
    if (focusedDevice) focusDeviceCard(content, focusedDevice);
  }
}

async function refreshDevices() {
  const generation = ++loadGeneration;
  loadError = null;
  devices = null;
  render();
  try {
    const listed = await loadDevices();
    if (generation !== loadGeneration) return;
    devices = listed;
  } catch (error) {
    if (generation !== loadGeneration) return;
    const signedOut = error instanceof ServiceError && error.status === 401;
    loadError = { message: error.message || 'Could not load your computers.', signedOut };
  }
  render();
}

function goToLanding() {
  location.replace(LANDING_PAGE);
}

function wireEvents() {
  const { content, breadcrumb, previewButton } = elements();
  content.addEventListener('click', (event) => {
    const target = /** @type {Element} */ (event.target);
    const card = target.closest('[data-device]');
    if (card) {
      navigateToDevice(card.getAttribute('data-device'));
      render();
      content.focus({ preventScroll: true });
      return;
    }
    const action = target.closest('[data-action]')?.getAttribute('data-action');
    if (action === 'retry') refreshDevices();
    else if (action === 'sign-in') signOut().finally(goToLanding);
  });
  breadcrumb.addEventListener('click', (event) => {
    if (/** @type {Element} */ (event.target).closest('[data-nav="home"]')) {
      const left = sharedState.appState.device;
      navigateToDevice(null);
      render();
      // Back in the list, the focus returns to the computer just left.
      focusDeviceCard(content, left);
    }
  });
  // The Remote preview panel lives in a module of its own that publishes
  // `openPreviewPanel`; it is looked up on every click and may be absent.
  previewButton.addEventListener('click', () => {
    const device = currentDevice();
    const open = /** @type {any} */ (window).openPreviewPanel;
    if (device && typeof open === 'function') open(device.name);
  });
  document.getElementById('sign-out-button')?.addEventListener('click', () => {
    globalThis.closePreviewConnections?.();
    realtime.stop();
    signOut().finally(goToLanding);
  });
}

/** Starts the app page; sends a signed-out user to the landing page. */
export async function startAppPage() {
  if (!sharedState.KEY || !sharedState.SERVER || !(await loadAccountKey(sharedState.SERVER))) {
    goToLanding();
    return;
  }
  /** @type {any} */ (window).openNotificationSession = async (target) => {
    navigateToAlert(target);
    render();
  };
  restoreNavigation();
  wireEvents();
  document.body.classList.remove('app-booting');
  initDesktopTabs(window, { followedSessionId: () => sharedState.wsSessionId });
  await openStartupAlert();
  render();
  realtime.onPresence(() => {
    presenceKnown = true;
    if (devices) render();
  });
  realtime.start();
  loadAccountSettings().catch(() => {});
  await refreshDevices();
}
