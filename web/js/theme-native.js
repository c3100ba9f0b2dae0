// Keeps the native host's appearance in step with the page theme. The page
// decides the theme; this module tells the host (window backgrounds, tab strip,
// caption buttons) whenever it changes, and on the desktop app it also applies
// the theme that another page chose, which the native side relays as
// "cadra-theme".
import { hostPageInterface } from './base/host.js';
import { readStyleVar, readThemeMode, readThemePreference } from './base/theme.js';

const APPLY_WARNING = 'Could not apply native appearance';

/**
 * A style colour in the six-digit form the host accepts. Style sheet
 * minifiers may shorten "#ffffff" to "#fff"; both name the same colour.
 * @param {string} value
 */
function fullHexColor(value) {
  const short = /^#([0-9a-f])([0-9a-f])([0-9a-f])$/i.exec(value);
  return short ? `#${short[1]}${short[1]}${short[2]}${short[2]}${short[3]}${short[3]}` : value;
}

/**
 * The appearance as the host stores it; the key order is part of the format.
 * @returns {{mode: string, preference: string, canvas: string, surface: string, strip: string}}
 */
function readPageAppearance() {
  return {
    mode: readThemeMode(),
    preference: readThemePreference(),
    canvas: fullHexColor(readStyleVar('canvas')),
    surface: fullHexColor(readStyleVar('surface-elevated')),
    strip: fullHexColor(readStyleVar('tab-strip')),
  };
}

/**
 * Hands one appearance to the first host target that applies: the Android
 * shell, the iOS shell, nothing in a mobile page without either, else the
 * desktop app's `appearance_set`.
 * @param {import('./base/host.js').HostPageInterface} host
 * @param {ReturnType<typeof readPageAppearance>} appearance
 */
async function deliverAppearance(host, appearance) {
  const android = window.CadraAndroid;
  if (android && typeof android.setTheme === 'function') {
    android.setTheme(JSON.stringify(appearance));
    return;
  }
  const ios = window.webkit?.messageHandlers?.cadraAppearance;
  if (ios && typeof ios.postMessage === 'function') {
    ios.postMessage(appearance);
    return;
  }
  if (document.documentElement.classList.contains('native-mobile')) return;
  await host.invoke('appearance_set', { appearance });
}

/** The HarmonyOS shell takes the appearance through its bridge and sends no theme back. */
function followThemeInHarmony(bridge) {
  const send = () => {
    try {
      bridge.setTheme(JSON.stringify(readPageAppearance()));
    } catch (error) {
      console.warn(APPLY_WARNING, error);
    }
  };
  window.addEventListener('themechange', send);
  send();
}

/**
 * Starts the synchronisation for the lifetime of the page. Resolves once the
 * listeners are in place and the first send is queued; rejects only when the
 * host's interface is missing or its event listener cannot be registered.
 */
export async function initNativeTheme() {
  const bridge = window.harmonyBridge;
  if (bridge && typeof bridge.setTheme === 'function') {
    followThemeInHarmony(bridge);
    return;
  }

  const host = hostPageInterface();
  if (!host) throw new Error('The native host interface is unavailable');

  // Set while a theme from the native side is applied: the theme object fires
  // `themechange` synchronously inside `set`, and the native side's own choice
  // must not be sent back to it.
  let applyingNativeTheme = false;
  /** @type {Promise<void>} */
  let sendChain = Promise.resolve();

  // Each trigger takes its snapshot at once and delivers it after the earlier
  // ones have settled, so the host sees the changes in order; a failed delivery
  // does not hold up the later ones.
  const sendAppearance = () => {
    if (applyingNativeTheme) return;
    const appearance = readPageAppearance();
    sendChain = sendChain
      .then(() => deliverAppearance(host, appearance))
      .catch((error) => console.warn(APPLY_WARNING, error));
  };

  await host.listen('cadra-theme', (event) => {
    const theme = window.cadraTheme;
    if (!theme || typeof theme.set !== 'function') return;
    applyingNativeTheme = true;
    try {
      theme.set(event?.payload);
    } finally {
      applyingNativeTheme = false;
    }
  });

  window.addEventListener('themechange', sendAppearance);
  window.addEventListener('cadra-native-appearance-ready', sendAppearance);
  sendAppearance();
}
