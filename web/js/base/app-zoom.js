// The macOS app's zoom of its pages: a scale from a fixed list of levels,
// shared by all pages through local storage and applied by the native side.
// The Ctrl-based desktop app and every other host have no app zoom.
import { desktopPageInterface, isMacAppHost } from './desktop-host.js';

export const ZOOM_LEVELS = Object.freeze([0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2]);
export const ZOOM_STORAGE_KEY = 'cadra-macos-zoom';
export const ZOOM_CHANGE_EVENT = 'cadra-macos-zoom-change';

/**
 * The zoom level nearest to a value; anything that is not a positive number
 * counts as 1. On a tie the lower level wins.
 * @param {unknown} value
 */
export function nearestZoomLevel(value) {
  const number = Number(value);
  if (!Number.isFinite(number) || number <= 0) return 1;
  const clamped = Math.min(Math.max(number, ZOOM_LEVELS[0]), ZOOM_LEVELS[ZOOM_LEVELS.length - 1]);
  let nearest = ZOOM_LEVELS[0];
  for (const level of ZOOM_LEVELS) {
    if (Math.abs(level - clamped) < Math.abs(nearest - clamped)) nearest = level;
  }
  return nearest;
}

/**
 * @typedef {object} AppZoom
 * @property {true} enabled
 * @property {{id: string, scale: number}[]} levels
 * @property {() => string} get
 * @property {() => number} scale
 * @property {(value: unknown) => Promise<void>} set
 * @property {() => Promise<void>} restore
 * @property {(direction: string) => Promise<void>|undefined} changeZoom
 * @property {() => Promise<void>} settled
 * @property {() => void} dispose
 */

/**
 * @param {any} win
 * @param {(command: string, args: object) => Promise<any>} invoke
 * @returns {AppZoom}
 */
export function createAppZoom(win, invoke) {
  const localStorageOf = () => {
    try {
      return win.localStorage ?? null;
    } catch (_) {
      return null;
    }
  };
  const readStored = () => {
    try {
      return localStorageOf()?.getItem(ZOOM_STORAGE_KEY) ?? null;
    } catch (_) {
      return null;
    }
  };

  let current = nearestZoomLevel(readStored());
  let lastApplied = 1;
  let disposed = false;
  /** @type {Promise<void>} */
  let chain = Promise.resolve();

  const announce = () => {
    win.dispatchEvent(new win.CustomEvent(ZOOM_CHANGE_EVENT, { detail: { scale: current } }));
  };

  // Native calls run one after another; each request announces its scale at
  // once and is sent when the earlier ones are done.
  const apply = (value, store = true) => {
    if (disposed) return chain;
    const scale = nearestZoomLevel(value);
    current = scale;
    announce();
    chain = chain
      .then(() => invoke('macos_set_zoom', { scale }))
      .then(
        () => {
          if (disposed) return;
          lastApplied = scale;
          if (store) {
            try {
              localStorageOf()?.setItem(ZOOM_STORAGE_KEY, String(scale));
            } catch (_) {
              // The zoom still applies to this page; other pages keep theirs.
            }
          }
          win.dispatchEvent(new win.Event('resize'));
        },
        (error) => {
          if (current === scale) current = lastApplied;
          announce();
          console.warn('Cadra could not change zoom', error);
        },
      );
    return chain;
  };

  const changeZoom = (direction) => {
    if (direction === 'reset') return apply(1);
    if (direction === 'in') return apply(ZOOM_LEVELS.find((level) => level > current) ?? current);
    if (direction === 'out') return apply(ZOOM_LEVELS.filter((level) => level < current).pop() ?? current);
    return undefined;
  };

  /** @param {StorageEvent} event */
  const onStorage = (event) => {
    if (event.storageArea && event.storageArea !== localStorageOf()) return;
    // A null key means another page cleared the storage.
    if (event.key === null) apply(1, false);
    else if (event.key === ZOOM_STORAGE_KEY) apply(event.newValue, false);
  };

  /** @param {KeyboardEvent} event */
  const onKeyDown = (event) => {
    if (event.altKey || event.isComposing || event.defaultPrevented || !event.metaKey || event.ctrlKey) return;
    let direction = null;
    if (event.key === '=' || event.key === '+') direction = 'in';
    else if (event.key === '-' && !event.shiftKey) direction = 'out';
    else if (event.key === '0' && !event.shiftKey) direction = 'reset';
    if (!direction) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    changeZoom(direction);
  };

  win.addEventListener('storage', onStorage);
  win.addEventListener('keydown', onKeyDown, true);
  apply(current, false);

  return {
    enabled: true,
    levels: ZOOM_LEVELS.map((level) => ({ id: String(level), scale: level })),
    get: () => String(current),
    scale: () => current,
    set: (value) => apply(value),
    restore: () => apply(readStored(), false),
    changeZoom,
    settled: () => chain,
    dispose: () => {
      disposed = true;
      win.removeEventListener('storage', onStorage);
      win.removeEventListener('keydown', onKeyDown, true);
    },
  };
}

/** @type {WeakMap<object, AppZoom>} */
const pageZooms = new WeakMap();

/**
 * The page's app zoom, made on the first call; null outside the macOS app.
 * @param {any} [win]
 * @returns {AppZoom|null}
 */
export function appZoom(win = globalThis) {
  if (!isMacAppHost(win)) return null;
  const existing = pageZooms.get(win);
  if (existing) return existing;
  win.document.documentElement.classList.add('macos-page-zoom');
  const host = desktopPageInterface(win);
  const zoom = createAppZoom(win, (command, args) => host.invoke(command, args));
  pageZooms.set(win, zoom);
  win.addEventListener('pagehide', (event) => {
    if (!event.persisted) zoom.dispose();
  });
  win.addEventListener('pageshow', (event) => {
    if (event.persisted) zoom.restore();
  });
  return zoom;
}
