// The page's view of the hosts it may run in: the desktop app's page
// interface, the HarmonyOS shell's bridge, or nothing (a plain browser).

import { bytesToBase64 } from '../api/base64.js';

/**
 * @typedef {object} HostPageInterface
 * @property {(command: string, args?: object) => Promise<any>} invoke
 * @property {(command: string, fields: object, bytes: Uint8Array) => Promise<any>} [invokeData]
 *   a call whose `data` field is given as bytes (the Linux app's)
 * @property {(event: string, handler: (event: {payload: any}) => void) => Promise<() => void>} listen
 * @property {string} platform
 */

/** @returns {HostPageInterface|null} the desktop app's page interface, when the page runs inside it. */
export function hostPageInterface() {
  const host = globalThis.__CADRA_HOST__;
  return host && typeof host.invoke === 'function' && typeof host.listen === 'function' ? host : null;
}

/** True inside the desktop app: its page interface and a desktop platform. */
export function isDesktopApp() {
  const host = hostPageInterface();
  return !!host && ['windows', 'macos', 'linux'].includes(host.platform);
}

/** @returns {any|null} the HarmonyOS shell's bridge object. */
export function hostBridge() {
  const bridge = globalThis.harmonyBridge;
  return bridge && typeof bridge.download === 'function' ? bridge : null;
}

export function isNativeShell() {
  return isDesktopApp() || hostBridge() !== null;
}

let harmonyIds = 0;
/** @type {Map<number, {resolve: Function, reject: Function, progress?: Function}>} */
const harmonyCalls = new Map();
/** @type {Map<string, Set<Function>>} */
const harmonyListeners = new Map();

function installHarmonyCallback() {
  if (globalThis.__onHarmony) return;
  globalThis.__onHarmony = (message) => {
    const data = typeof message === 'string' ? JSON.parse(message) : message;
    if (!data || typeof data !== 'object') return;
    if ('event' in data) {
      for (const listener of harmonyListeners.get(data.event) ?? []) listener(data);
      return;
    }
    const call = harmonyCalls.get(data.id);
    if (!call) return;
    if ('progress' in data) {
      call.progress?.(data.progress);
    } else if ('error' in data) {
      harmonyCalls.delete(data.id);
      call.reject(new Error(String(data.error)));
    } else if ('result' in data) {
      harmonyCalls.delete(data.id);
      call.resolve(data.result);
    }
  };
}

/**
 * Calls a HarmonyOS bridge method and waits for its answer through __onHarmony.
 * There is no time-out: a call the bridge never answers stays open.
 */
export function harmonyRequest(method, params = {}, onProgress) {
  const bridge = hostBridge();
  if (!bridge || typeof bridge[method] !== 'function') {
    return Promise.reject(new Error(`${method} is unavailable`));
  }
  installHarmonyCallback();
  const id = ++harmonyIds;
  return new Promise((resolve, reject) => {
    harmonyCalls.set(id, { resolve, reject, progress: onProgress });
    try {
      bridge[method](JSON.stringify({ id, ...params }));
    } catch (_) {
      harmonyCalls.delete(id);
      reject(new Error(`${method} is unavailable`));
    }
  });
}

/** Calls a HarmonyOS bridge method without waiting for any answer. */
export function harmonyNotify(method, params = {}) {
  const bridge = hostBridge();
  if (!bridge || typeof bridge[method] !== 'function') throw new Error(`${method} is unavailable`);
  bridge[method](JSON.stringify(params));
}

/** Subscribes to the HarmonyOS bridge's events of one name. */
function listenHarmony(event, handler) {
  installHarmonyCallback();
  let set = harmonyListeners.get(event);
  if (!set) harmonyListeners.set(event, (set = new Set()));
  set.add(handler);
  return () => set.delete(handler);
}

// The preview commands as the HarmonyOS shell names them; the two marked
// one-way are sent without waiting for an answer.
const HARMONY_PREVIEW_METHODS = {
  preview_start: ['previewStart', false],
  preview_stop: ['previewStop', false],
  preview_reset: ['previewReset', false],
  preview_write: ['previewWrite', false],
  preview_credit: ['previewCredit', true],
  preview_shutdown_write: ['previewShutdownWrite', false],
  preview_close_socket: ['previewCloseSocket', true],
};

const HARMONY_PREVIEW_EVENTS = {
  'preview-socket-open': 'open',
  'preview-socket-bytes': 'bytes',
  'preview-socket-fin': 'fin',
  'preview-socket-close': 'close',
};

/**
 * Calls a native command: the desktop app's command call, or the HarmonyOS
 * bridge for the preview commands.
 * @param {string} command
 * @param {object} [args]
 */
export function nativeCommand(command, args = {}) {
  const host = hostPageInterface();
  if (host) return host.invoke(command, args);
  if (hostBridge()) {
    const mapped = HARMONY_PREVIEW_METHODS[command];
    if (!mapped) return Promise.reject(new Error(`Preview is unavailable: ${command}`));
    const [method, oneWay] = mapped;
    if (oneWay) {
      try {
        harmonyNotify(method, args);
        return Promise.resolve(null);
      } catch (error) {
        return Promise.reject(error);
      }
    }
    return harmonyRequest(method, args);
  }
  return Promise.reject(new Error(`Preview is unavailable: ${command}`));
}

/**
 * Calls a native command whose `data` field is Base64 text, with that field
 * given as bytes. A page interface that takes the bytes writes the call's
 * text from them itself; elsewhere they are encoded here and the command
 * goes as any other.
 * @param {string} command
 * @param {object} fields the other fields
 * @param {Uint8Array} bytes
 */
export function nativeDataCommand(command, fields, bytes) {
  const host = hostPageInterface();
  if (typeof host?.invokeData === 'function') return host.invokeData(command, fields, bytes);
  return nativeCommand(command, { ...fields, data: bytesToBase64(bytes) });
}

/**
 * Listens to a native event sent to this web view.
 * @param {string} event
 * @param {(event: {payload: any}) => void} handler
 * @returns {Promise<() => void>} a function that removes the listener
 */
export async function listenNative(event, handler) {
  const host = hostPageInterface();
  if (host) return host.listen(event, handler);
  if (hostBridge()) {
    const bridgeEvent = HARMONY_PREVIEW_EVENTS[event];
    if (!bridgeEvent) return () => {};
    return listenHarmony(bridgeEvent, (data) => handler({ payload: data.payload ?? data }));
  }
  return () => {};
}
