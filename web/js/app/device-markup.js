// Markup of the app page's views of the account's computers. Every text goes
// through escapeHtml.

import { escapeHtml } from '../base/html.js';

/** @typedef {import('../api/devices.js').Device} Device */

/** @param {boolean} online */
function statusMarkup(online) {
  const state = online ? 'online' : 'offline';
  return (
    `<span class="device-status ${state}" aria-hidden="true"></span>` +
    `<span class="device-state ${state}">${online ? 'Online' : 'Offline'}</span>`
  );
}

/**
 * @param {Device[]} devices
 * @param {(device: Device) => boolean} isOnline
 */
export function deviceListMarkup(devices, isOnline) {
  if (devices.length === 0) {
    return (
      `<section class="empty-state"><h1>No computers yet</h1>` +
      `<p>Start the Bridge on one of your computers and it appears here.</p></section>`
    );
  }
  const items = devices
    .map((device) => {
      const showName = device.displayName !== device.name;
      return (
        `<li><button type="button" class="device-card" data-device="${escapeHtml(device.name)}">` +
        `<span class="device-text"><span class="device-title">${escapeHtml(device.displayName)}</span>` +
        (showName ? `<span class="device-id">${escapeHtml(device.name)}</span>` : '') +
        `</span>${statusMarkup(isOnline(device))}</button></li>`
      );
    })
    .join('');
  return (
    `<section class="device-list-view"><h1 class="view-title">Computers</h1>` +
    `<ul class="device-list">${items}</ul></section>`
  );
}

/**
 * @param {Device} device
 * @param {boolean} online
 */
export function deviceViewMarkup(device, online) {
  return (
    `<section class="device-view"><div class="device-view-head">` +
    `<h1 class="view-title">${escapeHtml(device.displayName)}</h1>${statusMarkup(online)}</div>` +
    (device.displayName !== device.name ? `<p class="device-id">${escapeHtml(device.name)}</p>` : '') +
    `<p class="device-view-hint">Open <strong>Remote preview</strong> to view a web server that runs on this computer.</p>` +
    `</section>`
  );
}

/**
 * @param {string|null} deviceLabel the computer on screen, or null for the list
 */
export function breadcrumbMarkup(deviceLabel) {
  if (deviceLabel === null) return `<span class="crumb current" aria-current="page">Computers</span>`;
  return (
    `<button type="button" class="crumb crumb-link" data-nav="home">Computers</button>` +
    `<span class="crumb-separator" aria-hidden="true">/</span>` +
    `<span class="crumb current" aria-current="page">${escapeHtml(deviceLabel)}</span>`
  );
}

/**
 * @param {string} message
 * @param {{action: string, label: string}} button
 */
export function errorMarkup(message, { action, label }) {
  return (
    `<section class="empty-state error-state" role="alert"><h1>Something went wrong</h1>` +
    `<p>${escapeHtml(message)}</p>` +
    `<button type="button" class="primary-button" data-action="${escapeHtml(action)}">${escapeHtml(label)}</button></section>`
  );
}
