// The account's computers as the service lists them. Each Bridge seals its
// display name with the account key, so the service stores names it cannot
// read; the page opens them and publishes the map.

import { sharedState } from '../base/shared-state.js';
import { deriveSealingKey, KEY_LABELS } from './account-keys.js';
import { loadAccountKey } from './key-store.js';
import { openDeviceName } from './sealed-device-name.js';
import { serviceJson } from './service.js';

/**
 * @typedef {{name: string, displayName: string, online: boolean}} Device
 */

/**
 * Loads the computers, opens their display names, and publishes the names in
 * `sharedState.deviceDisplayNameMap` and `window.__deviceDisplayNames`. A name
 * that cannot be opened is left out, so the computer shows by its name.
 * @returns {Promise<Device[]>}
 */
export async function loadDevices() {
  const answer = await serviceJson('/api/devices');
  const listed = Array.isArray(answer?.devices) ? answer.devices : [];
  const baseKey = await loadAccountKey(sharedState.SERVER);
  const nameKey = baseKey ? await deriveSealingKey(baseKey, KEY_LABELS.deviceNames) : null;
  /** @type {Record<string, string>} */
  const names = {};
  const devices = [];
  for (const entry of listed) {
    if (!entry || typeof entry.name !== 'string' || !entry.name) continue;
    let displayName = '';
    if (nameKey && typeof entry.displayName === 'string') {
      try {
        displayName = await openDeviceName(nameKey, entry.name, entry.displayName);
      } catch (_) {
        displayName = '';
      }
    }
    if (displayName) names[entry.name] = displayName;
    devices.push({ name: entry.name, displayName: displayName || entry.name, online: entry.online === true });
  }
  sharedState.deviceDisplayNameMap = names;
  globalThis.__deviceDisplayNames = { ...names };
  return devices;
}
