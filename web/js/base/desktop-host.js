// Which desktop host a page runs in. The page branches on two kinds of
// desktop app: the macOS app (Command-based shortcuts, app zoom, room for the
// traffic lights) and the Ctrl-based app with caption buttons on the right.
// The Linux app behaves like the latter everywhere.

/**
 * @typedef {import('./host.js').HostPageInterface} HostPageInterface
 */

const CTRL_BASED_PLATFORMS = new Set(['windows', 'linux']);

/**
 * The desktop app's page interface as the given window sees it, or null in a
 * browser or a shell without one.
 * @param {any} win
 * @returns {HostPageInterface|null}
 */
export function desktopPageInterface(win) {
  const host = win?.__CADRA_HOST__;
  return host && typeof host.invoke === 'function' && typeof host.listen === 'function' ? host : null;
}

/**
 * Inside the macOS app. A touch screen means an iPad running the page, which
 * has no desktop tabs.
 * @param {any} win
 */
export function isMacAppHost(win) {
  const host = desktopPageInterface(win);
  return !!host && host.platform === 'macos' && (Number(win.navigator?.maxTouchPoints) || 0) < 2;
}

/**
 * Inside the Ctrl-based desktop app (Windows, and the Linux build, which
 * follows the same conventions).
 * @param {any} win
 */
export function isWindowsAppHost(win) {
  const host = desktopPageInterface(win);
  return !!host && CTRL_BASED_PLATFORMS.has(host.platform);
}

/** @param {any} win */
export function isDesktopTabsHost(win) {
  return isMacAppHost(win) || isWindowsAppHost(win);
}
