// The Remote preview panel: where the user forwards ports of one computer.
// It lists that computer's forwarded ports with their local ports, adds a
// port, opens a forwarded site in the in-app preview page or in the system
// browser, deletes a forwarding and refreshes the list. Local links of the
// conversation open here too, as in-app previews.

import { closeIconMarkup } from '../base/close-icon.js';
import { openExternalLink } from '../base/external-link.js';
import { isNativeShell } from '../base/host.js';
import { loadingSpinner, setButtonLoading } from '../base/loading.js';
import { parsePreviewInput, parsePreviewTarget } from '../base/preview-target.js';
import { sharedState } from '../base/shared-state.js';
import { normalizeBrowserAddress } from './browser-address.js';
import { createBrowserPage, shownBrowserPage } from './browser-page.js';
import {
  allConnections,
  connectionFor,
  connectionView,
  connectPreview,
  connectWithChoice,
  forgetPrewarm,
  isCurrentEntry,
  isNotListening,
  loadStoredList,
  removeConnection,
  saveStoredList,
  stopForwarding,
} from './forwarded-connections.js';

/** @typedef {import('./forwarded-connections.js').PreviewConnection} PreviewConnection */
/** @typedef {import('./browser-page.js').BrowserPage} BrowserPage */

const PORT_INPUT = /^\d{1,5}$/;
const PORT_REQUIRED = 'Enter a port from 1 to 65535.';
const FAILED_PREFIX = 'Preview failed: ';
const CLOSE_FALLBACK_MS = 320;

const ROW_ICONS = {
  local:
    '<path d="M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12Z"/><circle cx="12" cy="12" r="3"/>',
  browser:
    '<path d="M14 4.5h5.5V10"/><path d="M19.5 4.5 11 13"/><path d="M17 13.5V18a1.5 1.5 0 0 1-1.5 1.5h-9A1.5 1.5 0 0 1 5 18V8.5A1.5 1.5 0 0 1 6.5 7H11"/>',
  delete:
    '<path d="M4.5 6.5h15"/><path d="M9.5 6.5V5a1.5 1.5 0 0 1 1.5-1.5h2A1.5 1.5 0 0 1 14.5 5v1.5"/><path d="M6.5 6.5l.8 12a1.5 1.5 0 0 0 1.5 1.5h6.4a1.5 1.5 0 0 0 1.5-1.5l.8-12"/><path d="M10 10.5v5.5M14 10.5v5.5"/>',
};

const REFRESH_ICON =
  '<svg class="preview-refresh-icon" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" ' +
  'stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">' +
  '<path d="M19.5 12a7.5 7.5 0 1 1-2.2-5.3"/><path d="M19.5 4.5v4.2h-4.2"/></svg>';

/**
 * @typedef {object} Panel
 * @property {HTMLElement} overlay
 * @property {HTMLElement} section
 * @property {HTMLButtonElement} deviceButton
 * @property {HTMLElement} deviceName
 * @property {HTMLButtonElement} closeButton
 * @property {HTMLFormElement} form
 * @property {HTMLInputElement} input
 * @property {HTMLButtonElement} addButton
 * @property {HTMLElement} error
 * @property {HTMLElement} list
 * @property {HTMLElement} rows
 * @property {AbortController} listeners
 */

/** @type {Panel|null} */
let panel = null;
/** @type {PreviewConnection|null} the connection shown in the preview page */
let currentConnection = null;
/** @type {BrowserPage|null} */
let shownPage = null;
/** @type {{page: BrowserPage, entry: PreviewConnection, requestUrl: string, fromList: boolean}|null} */
let keptPage = null;
// Raised whenever the panel closes or opens, or a page navigation starts,
// stops or closes: a late result of an open-in-app is then dropped.
let generation = 0;
/** @type {Map<string, Promise<Array<string|null>>>} */
const refreshRuns = new Map();
/** @type {Element|null} */
let returnFocus = null;
/** @type {(() => void)|null} */
let cancelCloseTransition = null;

/** @param {string} device */
function displayName(device) {
  const fromState = sharedState.deviceDisplayNameMap?.[device];
  if (typeof fromState === 'string' && fromState) return fromState;
  const published = /** @type {any} */ (globalThis).__deviceDisplayNames?.[device];
  return typeof published === 'string' && published ? published : device;
}

/** @param {PreviewConnection} connection */
function targetAddress(connection, origin = connection.origin) {
  const { pathname, search, hash } = connection.target;
  return origin + pathname + search + hash;
}

/** @param {string} origin */
function localPort(origin) {
  try {
    return new URL(origin).port || '80';
  } catch (_) {
    return '';
  }
}

/** @param {keyof typeof ROW_ICONS} icon */
function rowIcon(icon) {
  return (
    `<svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="1.6" ` +
    `stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${ROW_ICONS[icon]}</svg>`
  );
}

const PANEL_MARKUP =
  `<section class="preview-panel" role="dialog" aria-modal="true" aria-label="Remote preview">` +
  `<header class="preview-heading">` +
  `<div class="preview-heading-title">` +
  `<h2 class="preview-title">Remote preview</h2>` +
  `<button type="button" class="path-breadcrumb-item preview-device" title="Refresh port connections">` +
  `<span class="preview-device-name"></span>${REFRESH_ICON}${loadingSpinner({ size: 'small', label: 'Refreshing ports' })}</button>` +
  `</div>` +
  `<button type="button" class="preview-close file-modal-close" aria-label="Close preview" title="Close">${closeIconMarkup}</button>` +
  `</header>` +
  `<div class="preview-manager bottom-sheet-scroll">` +
  `<form class="preview-form" novalidate>` +
  `<label class="preview-label" for="previewAddress">Remote port</label>` +
  `<div class="preview-form-row">` +
  `<input id="previewAddress" class="modal-input" name="port" placeholder="3000" inputmode="numeric" pattern="[0-9]{1,5}" ` +
  `maxlength="5" autocomplete="off" required>` +
  `<button type="submit" class="preview-add" aria-label="Add port"><span class="preview-add-text">Add</span>` +
  `${loadingSpinner({ size: 'small', label: 'Connecting port' })}</button>` +
  `</div>` +
  `<p class="preview-form-error form-error" role="alert" hidden></p>` +
  `</form>` +
  `<div class="preview-port-list" hidden>` +
  `<div class="preview-port-head" aria-hidden="true"><span>Remote port</span><span>Local port</span></div>` +
  `<div class="preview-connections"></div>` +
  `</div>` +
  `</div>` +
  `</section>`;

/** @param {string} device */
function buildPanel(device) {
  const overlay = document.createElement('div');
  overlay.id = 'previewOverlay';
  overlay.dataset.device = device;
  overlay.innerHTML = PANEL_MARKUP;
  const find = (selector) => /** @type {any} */ (overlay.querySelector(selector));
  /** @type {Panel} */
  const built = {
    overlay,
    section: find('.preview-panel'),
    deviceButton: find('.preview-device'),
    deviceName: find('.preview-device-name'),
    closeButton: find('.preview-close'),
    form: find('.preview-form'),
    input: find('#previewAddress'),
    addButton: find('.preview-add'),
    error: find('.preview-form-error'),
    list: find('.preview-port-list'),
    rows: find('.preview-connections'),
    listeners: new AbortController(),
  };
  const { signal } = built.listeners;
  overlay.addEventListener('click', (event) => onPanelClick(built, event), { signal });
  built.form.addEventListener('submit', (event) => onSubmit(built, event), { signal });
  document.addEventListener(
    'keydown',
    (event) => {
      if (event.key !== 'Escape' || panel !== built || shownBrowserPage()) return;
      // A dialog over the panel (the choice of a busy port) takes its own keys.
      const layer = /** @type {Element} */ (event.target)?.closest?.('.modal-overlay');
      if (layer && layer !== overlay) return;
      event.preventDefault();
      event.stopPropagation();
      closePreviewPanel();
    },
    { capture: true, signal },
  );
  document.body.appendChild(overlay);
  return built;
}

/**
 * @param {Panel} owner
 * @param {MouseEvent} event
 */
function onPanelClick(owner, event) {
  const target = /** @type {Element} */ (event.target);
  if (target === owner.overlay || target.closest('.preview-close')) {
    closePreviewPanel();
    return;
  }
  if (target.closest('.preview-device')) {
    refreshDevicePorts(owner);
    return;
  }
  const button = target.closest('[data-preview-action]');
  if (!button || /** @type {HTMLButtonElement} */ (button).disabled) return;
  const row = /** @type {any} */ (button.closest('.preview-connection'));
  const connection = /** @type {PreviewConnection|null} */ (row?.connection ?? currentConnection);
  if (!connection) return;
  const action = button.getAttribute('data-preview-action');
  if (action === 'local') openPreviewInApp(connection, true);
  else if (action === 'browser') openPreviewInBrowser(connection);
  else if (action === 'delete') deleteConnection(connection);
}

/**
 * @param {Panel} owner
 * @param {string} text
 */
function showPanelError(owner, text) {
  owner.error.textContent = text;
  owner.error.hidden = false;
}

/** @param {Panel} owner */
function hidePanelError(owner) {
  owner.error.hidden = true;
  owner.error.textContent = '';
}

/**
 * @param {Panel} owner
 * @param {SubmitEvent} event
 */
async function onSubmit(owner, event) {
  event.preventDefault();
  const { addButton, input, form } = owner;
  if (addButton.disabled) return;
  const text = input.value.trim();
  const target = PORT_INPUT.test(text) ? parsePreviewInput(text) : null;
  if (!target) {
    showPanelError(owner, PORT_REQUIRED);
    return;
  }
  hidePanelError(owner);
  const connection = connectionFor(target, /** @type {string} */ (owner.overlay.dataset.device));
  addButton.disabled = true;
  addButton.setAttribute('aria-busy', 'true');
  let added = false;
  try {
    const origin = await connectWithChoice(connection);
    if (origin || isNotListening(connection)) {
      added = true;
      input.value = '';
    } else if (form.isConnected) {
      showPanelError(owner, connection.status);
    }
  } finally {
    addButton.disabled = false;
    addButton.removeAttribute('aria-busy');
  }
  // The field is ready for the next port, unless the user has moved on. A
  // busy button loses the focus to the page itself, which counts as staying.
  const focused = document.activeElement;
  const stayed = focused === addButton || focused === input || focused === document.body || focused === null;
  if (added && form.isConnected && panel === owner && !shownBrowserPage() && stayed) {
    input.focus({ preventScroll: true });
  }
}

/** @param {PreviewConnection} connection */
function makeRow(connection) {
  const row = /** @type {HTMLElement & {connection?: PreviewConnection}} */ (document.createElement('div'));
  row.className = 'preview-connection';
  row.connection = connection;
  const native = isNativeShell();
  const disabled = native ? '' : ' disabled';
  row.innerHTML =
    `<div class="preview-endpoints">` +
    `<code class="preview-remote"></code>` +
    `<span class="preview-arrow" aria-hidden="true">→</span>` +
    `<code class="preview-local"></code>` +
    `</div>` +
    `<div class="preview-actions">` +
    `<button type="button" class="preview-action" data-preview-action="local" aria-label="Open in app" title="Open in app"${disabled}>${rowIcon('local')}</button>` +
    `<button type="button" class="preview-action" data-preview-action="browser" aria-label="Open in browser" title="Open in browser"${disabled}>${rowIcon('browser')}</button>` +
    `<button type="button" class="preview-action danger" data-preview-action="delete" aria-label="Delete connection" title="Delete connection">${rowIcon('delete')}</button>` +
    `</div>`;
  return row;
}

// A row is rendered on every status and traffic event of its forwarding.
// Writing a text or an attribute again, even unchanged, makes the engine
// restyle and repaint the row, so only what differs is written.

/**
 * @param {HTMLElement} element
 * @param {string} text
 */
function setText(element, text) {
  if (element.textContent !== text) element.textContent = text;
}

/**
 * @param {HTMLElement} element
 * @param {string|null} title none removes it
 */
function setTitle(element, title) {
  if (title === null) element.removeAttribute('title');
  else if (element.getAttribute('title') !== title) element.setAttribute('title', title);
}

/** @param {PreviewConnection} connection */
function renderRow(connection) {
  const row = connection.row;
  if (panel && row) {
    const remote = /** @type {HTMLElement} */ (row.querySelector('.preview-remote'));
    const local = /** @type {HTMLElement} */ (row.querySelector('.preview-local'));
    setText(remote, String(connection.target.port));
    const unavailable = isNotListening(connection);
    remote.classList.toggle('unavailable', unavailable);
    setTitle(remote, unavailable ? connection.status.replace(FAILED_PREFIX, '') : null);
    const forwarding = connection.forwarding;
    setText(local, forwarding ? localPort(connection.origin) : '—');
    setTitle(local, forwarding ? connection.origin : null);
    row.classList.toggle('is-pending', !!connection.pending);
  }
  const page = shownBrowserPage();
  const { status } = connection;
  if (
    connection === currentConnection &&
    page &&
    page === shownPage &&
    !connection.forwarding &&
    !connection.pending &&
    (status.startsWith('Preview failed:') || status.startsWith('Forwarding stopped'))
  ) {
    page.setError(status);
  }
}

function renderList() {
  if (!panel) return;
  const device = panel.overlay.dataset.device;
  const rows = [];
  for (const connection of allConnections()) {
    if (!connection.listed || connection.device !== device) continue;
    if (!connection.row) connection.row = makeRow(connection);
    rows.push(connection.row);
    renderRow(connection);
  }
  const children = panel.rows.children;
  if (children.length !== rows.length || rows.some((row, index) => children[index] !== row)) {
    panel.rows.replaceChildren(...rows);
  }
  const empty = rows.length === 0;
  if (panel.list.hidden !== empty) panel.list.hidden = empty;
}

/**
 * Opens the panel for a computer, or switches the open panel to it.
 * @param {string} device
 */
export function showPreviewInput(device) {
  if (!device) return;
  loadStoredList();
  if (panel) {
    cancelCloseTransition?.();
    panel.overlay.dataset.device = device;
  } else {
    returnFocus = document.activeElement;
    panel = buildPanel(device);
  }
  generation += 1;
  const { overlay, section, deviceButton, deviceName, closeButton } = panel;
  const animate = !(overlay.classList.contains('bottom-sheet-overlay') && overlay.classList.contains('open'));
  overlay.classList.add('modal-overlay', 'bottom-sheet-overlay');
  section.classList.add('modal-box', 'bottom-sheet-panel');
  const name = displayName(device);
  deviceName.textContent = name;
  deviceButton.setAttribute('aria-label', `Refresh port connections for ${name}`);
  renderList();
  if (animate) {
    overlay.classList.remove('open');
    void overlay.offsetWidth;
    overlay.classList.add('open');
  }
  closeButton.focus({ preventScroll: true });
}

/** Closes the panel, after its closing transition when there is one. */
function closePreviewPanel() {
  cancelCloseTransition?.();
  generation += 1;
  const closing = panel;
  if (!closing) return;
  const { overlay, section } = closing;
  overlay.classList.remove('open');
  const finish = () => {
    cancelCloseTransition = null;
    closing.listeners.abort();
    overlay.remove();
    if (panel === closing) panel = null;
    if (!shownBrowserPage() && returnFocus instanceof HTMLElement && returnFocus.isConnected) {
      returnFocus.focus({ preventScroll: true });
    }
  };
  const reducedMotion = window.matchMedia?.('(prefers-reduced-motion: reduce)').matches;
  if (!overlay.classList.contains('bottom-sheet-overlay') || reducedMotion) {
    finish();
    return;
  }
  /** @param {TransitionEvent} event */
  const onEnd = (event) => {
    if (event.target === section && event.propertyName === 'transform') done();
  };
  const timer = setTimeout(() => done(), CLOSE_FALLBACK_MS);
  const stopWaiting = () => {
    clearTimeout(timer);
    section.removeEventListener('transitionend', onEnd);
    cancelCloseTransition = null;
  };
  const done = () => {
    stopWaiting();
    finish();
  };
  section.addEventListener('transitionend', onEnd);
  cancelCloseTransition = stopWaiting;
}

/** @param {Panel} owner */
async function refreshDevicePorts(owner) {
  const { deviceButton } = owner;
  if (deviceButton.disabled) return;
  deviceButton.disabled = true;
  hidePanelError(owner);
  setButtonLoading([deviceButton], true);
  const device = /** @type {string} */ (owner.overlay.dataset.device);
  let run = refreshRuns.get(device);
  if (!run) {
    const listed = allConnections().filter((connection) => connection.listed && connection.device === device);
    run = Promise.all(listed.map(refreshConnection));
    refreshRuns.set(device, run);
  }
  const stillShown = () => panel === owner && owner.overlay.dataset.device === device;
  try {
    const answers = await run;
    if (stillShown()) {
      renderList();
      const text = answers.filter(Boolean).join(' ');
      if (text) showPanelError(owner, text);
    }
  } catch (error) {
    if (stillShown()) showPanelError(owner, /** @type {any} */ (error)?.message ?? String(error));
  } finally {
    if (refreshRuns.get(device) === run) refreshRuns.delete(device);
    deviceButton.disabled = false;
    setButtonLoading([deviceButton], false);
  }
}

/**
 * Probes a forwarding connection, or starts one that is not forwarding.
 * @param {PreviewConnection} connection
 * @returns {Promise<string|null>} an error text to show, or null
 */
async function refreshConnection(connection) {
  if (!connection.listed || !isCurrentEntry(connection)) return null;
  if (connection.pending) {
    await connection.pending;
  } else if (!connection.forwarding) {
    await connectPreview(connection);
  } else {
    const version = connection.version;
    const tunnel = /** @type {import('./port-tunnel.js').PortTunnel} */ (connection.tunnel);
    try {
      await tunnel.checkPort();
      if (connection.version === version) {
        connection.status = 'Connected.';
        renderRow(connection);
      }
    } catch (error) {
      if (connection.version !== version || connection.tunnel !== tunnel) return null;
      const stopping = stopForwarding(connection);
      const stopped = connection.version;
      await stopping;
      if (connection.version !== stopped || !connection.listed) return null;
      const message = /** @type {any} */ (error)?.message ?? String(error);
      if (isNotListening(connection, message)) {
        connection.status = FAILED_PREFIX + message;
        renderRow(connection);
        return null;
      }
      return message;
    }
  }
  if (connection.listed && isCurrentEntry(connection) && !connection.forwarding) {
    return isNotListening(connection) ? null : connection.status;
  }
  return null;
}

/**
 * @param {string} address
 * @param {string} origin
 */
function hasOrigin(address, origin) {
  try {
    return new URL(address).origin === origin;
  } catch (_) {
    return false;
  }
}

/**
 * Opens the connection's site in the in-app preview page.
 * @param {PreviewConnection} connection
 * @param {boolean} fromList
 */
async function openPreviewInApp(connection, fromList) {
  closePreviewPanel();
  generation += 1;
  const opened = generation;
  currentConnection = connection;
  const kept = keptPage;
  if (
    kept &&
    kept.entry === connection &&
    kept.requestUrl === connection.target.displayUrl &&
    kept.page.ready &&
    connection.forwarding &&
    hasOrigin(kept.page.url, connection.origin) &&
    kept.page.resume()
  ) {
    kept.fromList = fromList;
    shownPage = kept.page;
    return;
  }
  kept?.page.destroy();
  keptPage = null;
  const device = connection.device;
  /** @type {BrowserPage} */
  let page;
  const isShown = () => shownPage === page;
  page = createBrowserPage({
    keepAlive: true,
    initialAddress: connection.forwarding ? targetAddress(connection) : connection.target.displayUrl,
    async resolveAddress(text, current) {
      let target = parsePreviewInput(text);
      if (!target) {
        const normalized = normalizeBrowserAddress(text, current);
        target = parsePreviewTarget(normalized);
        if (!target) {
          if (isShown()) currentConnection = null;
          return normalized;
        }
      }
      // The local address of a forwarded port names that remote port, not a
      // new forwarding of the local one.
      const port = target.port;
      const forwarded = allConnections().find(
        (other) => other.device === device && other.origin && Number(localPort(other.origin)) === port,
      );
      if (forwarded) {
        target =
          parsePreviewTarget(
            `http://127.0.0.1:${forwarded.target.port}${target.pathname}${target.search}${target.hash}`,
          ) ?? target;
      }
      const next = connectionFor(target, device);
      const origin = await connectWithChoice(next, page);
      if (!origin) throw new Error(next.status);
      if (isShown()) currentConnection = next;
      saveStoredList();
      return targetAddress(next, origin);
    },
    onLocationChange(address) {
      if (!isShown()) return;
      let origin = '';
      try {
        origin = new URL(address).origin;
      } catch (_) {
        origin = '';
      }
      currentConnection =
        allConnections().find((other) => other.device === device && other.origin && other.origin === origin) ?? null;
    },
    reloadAddress(address) {
      if (!isShown() || !currentConnection || currentConnection.forwarding) return null;
      try {
        const url = new URL(address);
        return `http://127.0.0.1:${currentConnection.target.port}${url.pathname}${url.search}${url.hash}`;
      } catch (_) {
        return null;
      }
    },
    onExternal: openExternalLink,
    onStop() {
      if (isShown()) generation += 1;
    },
    onClose() {
      if (!isShown()) return;
      shownPage = null;
      currentConnection = null;
      generation += 1;
      if (keptPage?.page === page && keptPage.fromList) showPreviewInput(keptPage.entry.device);
    },
  });
  keptPage = { page, entry: connection, requestUrl: connection.target.displayUrl, fromList };
  shownPage = page;
  const origin = await connectWithChoice(connection, page);
  if (shownPage !== page || currentConnection !== connection || generation !== opened) return;
  if (!origin) page.setError(connection.status);
  else page.setUrl(targetAddress(connection, origin));
}

/** @param {PreviewConnection} connection */
async function openPreviewInBrowser(connection) {
  const origin = await connectWithChoice(connection);
  const owner = panel;
  const panelShown = () => !!owner && owner === panel && owner.overlay.isConnected;
  if (!origin) {
    if (panelShown() && owner) {
      if (isNotListening(connection)) hidePanelError(owner);
      else showPanelError(owner, connection.status);
    }
    return;
  }
  try {
    await openExternalLink(targetAddress(connection, origin));
    if (panelShown() && owner) hidePanelError(owner);
  } catch (error) {
    connection.status = `Could not open browser: ${/** @type {any} */ (error)?.message ?? String(error)}`;
    renderRow(connection);
    if (panelShown() && owner) showPanelError(owner, connection.status);
  }
}

/** @param {PreviewConnection} connection */
async function deleteConnection(connection) {
  forgetPrewarm(connection);
  connection.listed = false;
  removeConnection(connection);
  saveStoredList();
  const stopping = stopForwarding(connection);
  if (connection === currentConnection && shownPage) shownPage.close();
  else renderList();
  if (keptPage?.entry === connection) {
    keptPage.page.destroy();
    keptPage = null;
  }
  await stopping;
}

/**
 * Opens a local link of the conversation as an in-app preview.
 * @param {string} address
 * @param {string} device
 * @returns {boolean} true when the address is a local preview address
 */
export function openPreviewLink(address, device) {
  const target = parsePreviewTarget(address);
  if (!target || !device) return false;
  loadStoredList();
  openPreviewInApp(connectionFor(target, device), false);
  return true;
}

connectionView.renderList = renderList;
connectionView.renderRow = renderRow;
connectionView.busy = () => !!panel || !!shownBrowserPage();
connectionView.reset = () => {
  refreshRuns.clear();
  keptPage?.page.destroy();
  shownPage?.destroy();
  keptPage = null;
  shownPage = null;
  currentConnection = null;
  closePreviewPanel();
};
