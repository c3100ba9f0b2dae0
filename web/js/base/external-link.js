// Opening an address outside the app: the system browser through the opener
// plugin, the HarmonyOS shell's own opener, an Android shell's in-app browser,
// or a new browser window.

import { harmonyRequest, hostBridge, hostPageInterface } from './host.js';
import { readStyleVar } from './theme.js';

const FALLBACK_TOOLBAR = '#161b22';

/**
 * Only web addresses leave the app: other schemes could run script or start
 * local programs.
 * @param {string} address
 */
function webAddress(address) {
  let url;
  try {
    url = new URL(String(address));
  } catch (_) {
    return null;
  }
  return url.protocol === 'http:' || url.protocol === 'https:' ? url.href : null;
}

function isAndroid() {
  return /Android/i.test(navigator.userAgent || '');
}

/**
 * @param {string} address
 * @returns {Promise<void>} rejects with the host's error
 */
export async function openExternalLink(address) {
  const url = webAddress(address);
  if (!url) throw new Error(`Not allowed to open url ${address}`);
  const host = hostPageInterface();
  const bridge = hostBridge();
  if (host && !bridge && isAndroid()) {
    await host.invoke('plugin:in-app-browser|open_chrome', {
      payload: { url, toolbarColor: readStyleVar('surface') || FALLBACK_TOOLBAR },
    });
    return;
  }
  await openExternal(url);
}

/** @param {string} url */
async function openExternal(url) {
  if (hostBridge()) {
    await harmonyRequest('openExternal', { url });
    return;
  }
  const host = hostPageInterface();
  if (host) {
    await host.invoke('plugin:opener|open_url', { url });
    return;
  }
  window.open(url, '_blank', 'noopener,noreferrer');
}
