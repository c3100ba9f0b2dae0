// The page's forwarded ports: one record per remote port of a computer,
// whatever started it (the panel, a link, an address typed in the preview
// page, or a link merely visible on screen). Each record starts and stops its
// forwarding with a port tunnel, offers a choice when the local port is busy,
// and the listed ones are remembered per API base.

import { realtime } from '../api/realtime.js';
import { confirmDialog } from '../base/confirm-dialog.js';
import { isNativeShell } from '../base/host.js';
import { parsePreviewTarget } from '../base/preview-target.js';
import { sharedState } from '../base/shared-state.js';
import { PortTunnel } from './port-tunnel.js';
import { saveStoredPorts, storedPortsOf } from './preview-port-store.js';

const NOT_FORWARDED = 'Not forwarded.';
const CONNECTED = 'Connected.';
const FAILED_PREFIX = 'Preview failed: ';
// A prewarm is skipped once this many connections are pending or forwarding.
const PREWARM_LIMIT = 3;

/** One forwarded remote port of one computer. */
export class PreviewConnection {
  version = 0;
  /** @type {PortTunnel|null} */
  tunnel = null;
  /** @type {Promise<string|null>|null} */
  pending = null;
  /** @type {Promise<void>|null} */
  closing = null;
  origin = '';
  listed = false;
  status = NOT_FORWARDED;
  speculative = false;
  /** @type {string|undefined} absent unless the local port was busy */
  portInUse = undefined;
  /** @type {string|undefined} */
  pid = undefined;
  /** @type {Promise<string>|null} */
  choosing = null;
  /** @type {HTMLElement|null} */
  row = null;

  /**
   * @param {string} device
   * @param {import('../base/preview-target.js').PreviewTarget} target
   */
  constructor(device, target) {
    this.device = device;
    this.target = target;
  }

  get key() {
    return connectionKey(this.device, this.target.port);
  }

  /** Forwarding while the local origin is set and the tunnel still open. */
  get forwarding() {
    return !!this.origin && !!this.tunnel && !this.tunnel.closed;
  }
}

/**
 * What the panel and the preview page do for the connections; set by the
 * panel module, inert until then.
 */
export const connectionView = {
  /** Redraws the panel's list. */
  renderList() {},
  /** @param {PreviewConnection} _connection */
  renderRow(_connection) {},
  /** True while the panel or a preview page is shown. */
  busy() {
    return false;
  },
  /** Forgets refresh runs, destroys the preview pages, closes the panel. */
  reset() {},
};

/** @type {Map<string, PreviewConnection>} in order of creation */
const connections = new Map();
/** @type {PreviewConnection|null} */
let prewarmConnection = null;
// Raised by every claim, cancel and new prewarm, so that a prewarm that was
// overtaken does nothing once its waits end.
let prewarmCounter = 0;
let storedLoaded = false;
/** @type {Map<string, boolean>} the last presence seen of each computer with a forwarding */
const lastOnline = new Map();
let watchingPresence = false;

/**
 * @param {string} device
 * @param {number} port
 */
export function connectionKey(device, port) {
  return JSON.stringify([device, port]);
}

/** @param {string} device */
export function displayNameOf(device) {
  const name = /** @type {any} */ (globalThis).__deviceDisplayNames?.[device];
  return typeof name === 'string' && name ? name : device;
}

/**
 * The connection of a computer's remote port; an existing one takes the new
 * target (path, query and fragment may differ).
 * @param {import('../base/preview-target.js').PreviewTarget} target
 * @param {string} device
 */
export function connectionFor(target, device) {
  const key = connectionKey(device, target.port);
  const existing = connections.get(key);
  if (existing) {
    existing.target = target;
    return existing;
  }
  const connection = new PreviewConnection(device, target);
  connections.set(key, connection);
  return connection;
}

/** @param {PreviewConnection} connection */
export function isCurrentEntry(connection) {
  return connections.get(connection.key) === connection;
}

/** @param {PreviewConnection} connection */
export function removeConnection(connection) {
  if (isCurrentEntry(connection)) connections.delete(connection.key);
}

/** @returns {PreviewConnection[]} every connection, in map order */
export function allConnections() {
  return [...connections.values()];
}

/**
 * @param {PreviewConnection} connection
 * @param {string} [text] the status by default
 */
export function isNotListening(connection, text = connection.status) {
  const expected = `Port ${connection.target.port} is not listening on ${displayNameOf(connection.device)}`;
  return text === expected || text === FAILED_PREFIX + expected;
}

/** Makes the stored list's connections, once per page. */
export function loadStoredList() {
  if (storedLoaded) return;
  storedLoaded = true;
  for (const entry of storedPortsOf(sharedState.SERVER)) {
    if (!entry || typeof entry !== 'object') continue;
    const { device, url } = /** @type {any} */ (entry);
    if (typeof device !== 'string' || typeof url !== 'string') continue;
    const target = parsePreviewTarget(url);
    if (!target) continue;
    connectionFor(target, device).listed = true;
  }
}

export function saveStoredList() {
  const ports = allConnections()
    .filter((connection) => connection.listed)
    .map((connection) => ({ device: connection.device, url: connection.target.displayUrl }));
  saveStoredPorts(sharedState.SERVER, ports);
}

/** @param {PreviewConnection} connection */
function list(connection) {
  connection.listed = true;
  saveStoredList();
  connectionView.renderList();
}

/** @param {unknown} error */
function messageOf(error) {
  const message = /** @type {any} */ (error)?.message;
  return typeof message === 'string' ? message : String(error);
}

/**
 * Starts forwarding the connection, or answers its forwarding or its attempt
 * in progress.
 * @param {PreviewConnection} connection
 * @param {{speculative?: boolean, mode?: string}} [options]
 * @returns {Promise<string|null>} the local origin, or null on failure
 */
export async function connectPreview(connection, { speculative = false, mode } = {}) {
  watchPresence();
  if (!speculative) {
    // The user uses this connection now: it stops being a background one.
    prewarmCounter += 1;
    if (prewarmConnection && prewarmConnection !== connection) closePrewarmed();
    else if (prewarmConnection === connection) prewarmConnection = null;
    connection.speculative = false;
  }
  if (connection.closing) await connection.closing;
  if (connection.forwarding) {
    if (!speculative && !connection.listed) list(connection);
    return connection.origin;
  }
  if (connection.pending) return connection.pending;
  connection.version += 1;
  const version = connection.version;
  connection.origin = '';
  connection.portInUse = undefined;
  connection.pid = undefined;
  connection.status = 'Connecting…';
  const attempt = runAttempt(connection, version, mode);
  connection.pending = attempt;
  connectionView.renderRow(connection);
  return attempt;
}

/**
 * One attempt to forward. The user may claim a background attempt while it
 * runs (connectPreview clears the connection's `speculative` flag), so each
 * step reads the flag as it is then, never as it was at the start.
 * @param {PreviewConnection} connection
 * @param {number} version
 * @param {string|undefined} mode
 * @returns {Promise<string|null>}
 */
async function runAttempt(connection, version, mode) {
  // The caller records this attempt as pending before any of it runs.
  await null;
  const current = () => connection.version === version;
  /** @type {PortTunnel|null} */
  let tunnel = null;
  try {
    if (!isNativeShell()) throw new Error('Port forwarding requires the Cadra desktop or mobile app.');
    if (!sharedState.KEY || !sharedState.SERVER) throw new Error('Sign in before opening a preview.');
    if (!current()) return null;
    const started = new PortTunnel({
      device: connection.device,
      target: connection.target,
      ...(mode === undefined ? {} : { mode }),
      onStatus(text) {
        if (!current()) return;
        connection.status = text;
        queueMicrotask(() => {
          if (!current()) return;
          if (started.closed) connection.origin = '';
          connectionView.renderRow(connection);
        });
      },
      onTraffic() {
        // Every piece of a transfer reports traffic; only the first after
        // another status changes anything.
        if (!current() || connection.status === CONNECTED) return;
        connection.status = CONNECTED;
        connectionView.renderRow(connection);
      },
    });
    tunnel = started;
    connection.tunnel = started;
    const address = await started.start();
    if (!current()) {
      started.close();
      return null;
    }
    connection.origin = new URL(address).origin;
    if (!connection.speculative) connection.listed = true;
    connection.status = CONNECTED;
    saveStoredList();
    connectionView.renderList();
    return connection.origin;
  } catch (error) {
    if (!current()) {
      tunnel?.close();
      return null;
    }
    const failed = /** @type {any} */ (error);
    connection.origin = '';
    connection.portInUse = typeof failed?.portInUse === 'string' ? failed.portInUse : undefined;
    connection.pid = typeof failed?.pid === 'string' ? failed.pid : undefined;
    connection.status = FAILED_PREFIX + messageOf(error);
    await tunnel?.close();
    if (current()) {
      connection.tunnel = null;
      if (!connection.listed) {
        if (!connection.speculative && isNotListening(connection)) {
          // Shown as unavailable rather than lost.
          list(connection);
        } else if (connection.speculative || connection.portInUse === undefined) {
          // A busy local port keeps its record, unlisted, for the choice.
          removeConnection(connection);
        }
      }
    }
    return null;
  } finally {
    if (current()) {
      connection.pending = null;
      connectionView.renderRow(connection);
    }
  }
}

/** @param {PreviewConnection} connection */
function chooseRemedy(connection) {
  const title = connection.status.startsWith(FAILED_PREFIX)
    ? connection.status.slice(FAILED_PREFIX.length)
    : connection.status;
  if (connection.portInUse === 'cadra') {
    return confirmDialog(title, [['next', 'New port'], ['takeover', 'Take over', true]], '');
  }
  if (connection.portInUse) {
    return confirmDialog(
      title,
      [[`quit:${connection.pid ?? ''}`, 'Take over'], ['next', 'New port', true]],
      '',
      'Take over stops it.',
    );
  }
  return confirmDialog(title, [['', 'Cancel'], ['next', 'New port', true]], '');
}

/**
 * Forwards the connection; when its local port is busy, lets the user choose
 * another port or take the port over.
 * @param {PreviewConnection} connection
 * @param {{setError: (message: string) => void}} [page] shows the failure meanwhile
 * @returns {Promise<string|null>}
 */
export async function connectWithChoice(connection, page) {
  const origin = await connectPreview(connection);
  if (origin || connection.portInUse === undefined) return origin;
  page?.setError(connection.status);
  if (!connection.choosing) {
    const choosing = chooseRemedy(connection).finally(() => {
      if (connection.choosing === choosing) connection.choosing = null;
    });
    connection.choosing = choosing;
  }
  const mode = await connection.choosing;
  if (!mode) return null;
  return connectPreview(connection, { mode });
}

/**
 * @param {PreviewConnection} connection
 * @returns {Promise<void>}
 */
export async function stopForwarding(connection) {
  connection.version += 1;
  const tunnel = connection.tunnel;
  connection.tunnel = null;
  connection.pending = null;
  connection.origin = '';
  connection.status = 'Forwarding stopped.';
  connectionView.renderRow(connection);
  await tunnel?.close();
}

/** The background connection, while there is one. */
export function prewarmedConnection() {
  return prewarmConnection;
}

/**
 * The user deleted the connection: it must not be closed again as the
 * background one.
 * @param {PreviewConnection} connection
 */
export function forgetPrewarm(connection) {
  if (prewarmConnection !== connection) return;
  prewarmConnection = null;
  prewarmCounter += 1;
}

function busyCount() {
  return allConnections().filter((connection) => connection.pending || connection.forwarding).length;
}

/**
 * Forwards a visible local link in the background, so that opening it is
 * quick.
 * @param {string} address
 * @param {string} device
 */
export async function prewarmPreviewLink(address, device) {
  const target = parsePreviewTarget(address);
  const { appState } = sharedState;
  if (!target || !device || device !== appState.device || !appState.session) return;
  if (document.hidden || connectionView.busy() || !sharedState.KEY || !isNativeShell()) return;
  const existing = connections.get(connectionKey(device, target.port));
  if (existing && (existing.pending || existing.forwarding)) return;
  prewarmCounter += 1;
  const ticket = prewarmCounter;
  await closePrewarmed();
  if (ticket !== prewarmCounter || device !== sharedState.appState.device || document.hidden) return;
  if (busyCount() >= PREWARM_LIMIT) return;
  loadStoredList();
  const connection = connectionFor(target, device);
  connection.speculative = true;
  prewarmConnection = connection;
  const origin = await connectPreview(connection, { speculative: true });
  if (!origin && prewarmConnection === connection) prewarmConnection = null;
}

/** Closes the background connection, if there is one. */
async function closePrewarmed() {
  const connection = prewarmConnection;
  prewarmConnection = null;
  if (!connection || !connection.speculative) return;
  const closing = stopForwarding(connection);
  connection.closing = closing;
  await closing;
  if (connection.closing === closing) connection.closing = null;
  if (connection.speculative && !connection.listed) removeConnection(connection);
}

export function cancelPreviewPrewarm() {
  prewarmCounter += 1;
  return closePrewarmed();
}

/**
 * Watches the computers' presence, so that forwardings are checked when their
 * computer comes back. While a computer is away (its network dropped, or its
 * Bridge or the relay restarted) a forwarding hears nothing, and an idle one
 * would only learn that its Bridge forgot the tunnel from the next local
 * connection, which the tunnel's reconnect would then cut. Checking the port
 * at once lets a restarted Bridge answer "gone" and the tunnel pair again
 * before the user's next connection; a Bridge that merely was offline
 * answers the check, and nothing changes.
 */
function watchPresence() {
  if (watchingPresence) return;
  watchingPresence = true;
  realtime.onPresence(() => {
    const returned = new Set();
    for (const { device } of connections.values()) {
      const online = realtime.isOnline(device);
      if (online && lastOnline.get(device) === false) returned.add(device);
      lastOnline.set(device, online);
    }
    for (const connection of allConnections()) {
      if (returned.has(connection.device)) recheck(connection);
    }
  });
}

/**
 * Probes a forwarding connection whose computer came back online.
 * @param {PreviewConnection} connection
 */
async function recheck(connection) {
  if (!connection.forwarding || connection.pending) return;
  const version = connection.version;
  const tunnel = /** @type {PortTunnel} */ (connection.tunnel);
  let status = CONNECTED;
  try {
    await tunnel.checkPort();
  } catch (error) {
    // A restarted Bridge answers "gone": the tunnel then reconnects and
    // reports its own statuses.
    if (tunnel.reconnecting) return;
    status = messageOf(error);
  }
  if (connection.version !== version || connection.tunnel !== tunnel || tunnel.closed) return;
  connection.status = status;
  connectionView.renderRow(connection);
}

/** Closes every forwarding, the panel and the preview page (sign-out, page exit). */
export function closePreviewConnections() {
  connectionView.reset();
  prewarmCounter += 1;
  prewarmConnection = null;
  for (const connection of allConnections()) stopForwarding(connection);
  connections.clear();
  storedLoaded = false;
}
