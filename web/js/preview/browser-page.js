// The in-app web preview: a page layer over the app that shows one web page
// in an iframe, with its own toolbar (back, forward, reload or stop, address,
// open in browser, close), a thin loading bar and its own history list.
//
// The framed page is of another origin, so its location and history cannot
// be read directly. The frame script, which the native shell runs in every
// sub-frame (and which this page evaluates again after each load, reaching
// same-origin frames), reports them by posted messages. Reports are tied to
// their document by its id and to the current navigation by a token, so that
// a document being left cannot move the toolbar any more.

import { registerEdgeBackLayer } from '../base/edge-back.js';
import { escapeHtml } from '../base/html.js';
import { normalizeBrowserAddress } from './browser-address.js';
import FRAME_SCRIPT from './browser-frame-script.js?raw';

/** The frame script's text, exactly as the native shell registers it. */
export const BROWSER_FRAME_SCRIPT = FRAME_SCRIPT;

/** The page's waits and animation times, in milliseconds. */
export const BROWSER_TIMING = Object.freeze({
  loadTimeoutMs: 30000,
  progressMs: 8000,
  finishMs: 160,
  finishClassMs: 180,
});

const SLOW_LOAD = 'The page is taking too long to load. Try reloading.';
const PROGRESS_EASING = 'cubic-bezier(.1,.65,.15,1)';
const WEB_ADDRESS = /^https?:\/\//i;

const ICONS = {
  back: '<path d="M15 5l-7 7 7 7"/>',
  forward: '<path d="M9 5l7 7-7 7"/>',
  reload: '<path d="M19.5 12a7.5 7.5 0 1 1-2.2-5.3"/><path d="M19.5 4.5v4.2h-4.2"/>',
  stop: '<path d="M6.5 6.5l11 11M17.5 6.5l-11 11"/>',
  external: '<path d="M14 4.5h5.5V10"/><path d="M19.5 4.5 11 13"/><path d="M17 13.5V18a1.5 1.5 0 0 1-1.5 1.5h-9A1.5 1.5 0 0 1 5 18V8.5A1.5 1.5 0 0 1 6.5 7H11"/>',
  close: '<path d="M6.5 6.5l11 11M17.5 6.5l-11 11"/>',
};

/**
 * @param {keyof typeof ICONS} icon
 */
function iconMarkup(icon) {
  return (
    `<svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="2" ` +
    `stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" focusable="false">${ICONS[icon]}</svg>`
  );
}

/**
 * @param {string} action
 * @param {string} label
 * @param {keyof typeof ICONS} icon
 */
function buttonMarkup(action, label, icon, type = 'button') {
  return (
    `<button type="${type}" class="workspace-switch browser-button" data-browser-action="${action}" ` +
    `aria-label="${escapeHtml(label)}" title="${escapeHtml(label)}">${iconMarkup(icon)}</button>`
  );
}

const PAGE_MARKUP =
  `<header class="path-breadcrumb browser-toolbar">` +
  `<div class="browser-navigation">${buttonMarkup('back', 'Back', 'back')}${buttonMarkup('forward', 'Forward', 'forward')}</div>` +
  `<form class="browser-address-form" novalidate>` +
  `<input class="browser-address" type="text" aria-label="Address" placeholder="Enter address" inputmode="url" ` +
  `enterkeyhint="go" autocomplete="off" autocapitalize="off" autocorrect="off" spellcheck="false">` +
  buttonMarkup('reload', 'Reload', 'reload') +
  `<div class="browser-load-progress" aria-hidden="true"></div>` +
  `</form>` +
  `<div class="browser-window-actions">${buttonMarkup('external', 'Open in browser', 'external')}${buttonMarkup('close', 'Close preview', 'close')}</div>` +
  `</header>` +
  `<main class="browser-content">` +
  `<p class="browser-message" role="alert" hidden></p>` +
  `<iframe class="browser-frame" title="Preview page" sandbox="allow-scripts allow-same-origin allow-forms allow-popups allow-downloads" ` +
  `allow="clipboard-read; clipboard-write" hidden></iframe>` +
  `<div class="browser-focus-shield" hidden></div>` +
  `</main>`;

/**
 * @typedef {object} BrowserPageOptions
 * @property {string} [url] address to open at once
 * @property {string} [initialAddress] shown until something is shown
 * @property {boolean} [keepAlive] close only parks the page
 * @property {(text: string, current: string) => Promise<string>|string} [resolveAddress]
 * @property {(address: string) => void} [onLocationChange]
 * @property {(address: string) => string|null} [reloadAddress]
 * @property {(address: string) => unknown} [onExternal]
 * @property {() => void} [onStop]
 * @property {() => void} [onClose]
 * @property {Partial<typeof BROWSER_TIMING>} [timing]
 */

/** @type {BrowserPage|null} */
let currentPage = null;

/** @param {unknown} error */
function messageOf(error) {
  const message = /** @type {any} */ (error)?.message;
  return typeof message === 'string' ? message : String(error);
}

/**
 * The origin of a reported address, when it is a plain web address.
 * @param {unknown} address
 */
function webOrigin(address) {
  if (typeof address !== 'string') return null;
  try {
    const url = new URL(address);
    if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.username || url.password) return null;
    return url.origin;
  } catch (_) {
    return null;
  }
}

/**
 * True when `next` differs from `current` in its fragment alone.
 * @param {string} current
 * @param {string} next
 */
function hashOnlyChange(current, next) {
  if (!current) return false;
  try {
    const a = new URL(current);
    const b = new URL(next);
    return a.origin === b.origin && a.pathname === b.pathname && a.search === b.search && a.hash !== b.hash;
  } catch (_) {
    return false;
  }
}

export class BrowserPage {
  /** @type {string[]} */
  history = [];
  historyIndex = -1;
  currentUrl = '';
  frameToken = crypto.randomUUID();
  /** @type {string|null} */
  documentId = null;
  pendingStep = 0;
  frameReporting = false;
  expectReplace = false;
  replaceNext = false;
  documentComplete = false;
  loading = false;
  stopped = false;
  parked = false;
  destroyed = false;
  operation = 0;

  /** @type {ReturnType<typeof setTimeout>|null} */
  #loadTimer = null;
  /** @type {ReturnType<typeof setTimeout>|null} */
  #classTimer = null;
  #listeners = new AbortController();
  /** @type {AbortController|null} */
  #escape = null;
  /** @type {Element|null} */
  #returnFocus = null;

  /** @param {BrowserPageOptions} options */
  constructor(options) {
    this.options = options;
    this.timing = { ...BROWSER_TIMING, ...options.timing };
    this.initialAddress = options.initialAddress || options.url || '';
    const element = document.createElement('section');
    element.id = 'internalBrowserPage';
    element.className = 'browser-page';
    element.setAttribute('aria-label', 'Web preview');
    element.setAttribute('aria-busy', 'false');
    element.tabIndex = -1;
    element.innerHTML = PAGE_MARKUP;
    this.element = element;
    const find = (selector) => /** @type {any} */ (element.querySelector(selector));
    /** @type {HTMLInputElement} */
    this.input = find('.browser-address');
    /** @type {HTMLFormElement} */
    this.form = find('.browser-address-form');
    /** @type {HTMLButtonElement} */
    this.reloadButton = find('[data-browser-action="reload"]');
    /** @type {HTMLElement} */
    this.bar = find('.browser-load-progress');
    /** @type {HTMLElement} */
    this.message = find('.browser-message');
    /** @type {HTMLIFrameElement} */
    this.frame = find('.browser-frame');
    /** @type {HTMLElement} */
    this.shield = find('.browser-focus-shield');
    this.buttons = {
      back: /** @type {HTMLButtonElement} */ (find('[data-browser-action="back"]')),
      forward: /** @type {HTMLButtonElement} */ (find('[data-browser-action="forward"]')),
      external: /** @type {HTMLButtonElement} */ (find('[data-browser-action="external"]')),
    };
    this.layer = registerEdgeBackLayer({
      navigateBack: () => {
        if (this.historyIndex > 0 && this.pendingStep === 0) this.step(-1);
        else this.close();
      },
      foregroundSelectors: ['#internalBrowserPage'],
      underlaySelectors: ['body > .top-bar', '#breadcrumb', '#content'],
      guardZIndex: 1401,
    });
    this.#wire();
  }

  /** The address shown now. */
  get url() {
    return this.currentUrl;
  }

  /** Living, loaded and without an error. */
  get ready() {
    return !this.destroyed && !this.loading && this.message.hidden;
  }

  #wire() {
    const signal = this.#listeners.signal;
    this.element.addEventListener('click', (event) => this.#onClick(event), { signal });
    this.form.addEventListener(
      'submit',
      (event) => {
        event.preventDefault();
        const text = this.input.value.trim();
        this.input.blur();
        this.submit(text);
      },
      { signal },
    );
    this.input.addEventListener('focus', () => this.#shieldFrame(true), { signal });
    this.input.addEventListener('blur', () => this.#shieldFrame(false), { signal });
    // A press outside the address form while the field is being edited puts
    // the shown address back and leaves the field; a press on the shield
    // that covers the frame does nothing else.
    document.addEventListener(
      'pointerdown',
      (event) => {
        if (document.activeElement !== this.input) return;
        const target = /** @type {Node} */ (event.target);
        if (this.form.contains(target)) return;
        this.#restoreAddress();
        this.input.blur();
        if (target === this.shield) event.preventDefault();
      },
      { capture: true, signal },
    );
    this.element.addEventListener(
      'selectstart',
      (event) => {
        if (event.target !== this.input) event.preventDefault();
      },
      { signal },
    );
    this.element.querySelector('.browser-toolbar')?.addEventListener(
      'contextmenu',
      (event) => {
        if (event.target !== this.input) event.preventDefault();
      },
      { signal },
    );
    window.addEventListener('message', (event) => this.#onFrameMessage(event), { signal });
    this.frame.addEventListener('load', () => this.#onFrameLoad(), { signal });
  }

  #listenEscape() {
    this.#escape?.abort();
    this.#escape = new AbortController();
    document.addEventListener(
      'keydown',
      (event) => {
        if (event.key !== 'Escape' || event.isComposing) return;
        const target = /** @type {Element} */ (event.target);
        if (target?.closest?.('.modal-overlay')) return;
        if (/** @type {any} */ (window).sideDockOutside?.(event)) return;
        event.preventDefault();
        event.stopPropagation();
        if (document.activeElement === this.input) {
          this.#restoreAddress();
          this.input.blur();
        } else {
          this.close();
        }
      },
      { capture: true, signal: this.#escape.signal },
    );
  }

  /** Puts the page on screen; used at creation and by resume. */
  show() {
    this.#returnFocus = document.activeElement;
    this.parked = false;
    this.element.hidden = false;
    this.element.inert = false;
    if (!this.element.isConnected) document.body.appendChild(this.element);
    this.layer.activate();
    this.#listenEscape();
    this.element.focus({ preventScroll: true });
  }

  /** @param {boolean} on */
  #shieldFrame(on) {
    this.shield.hidden = !on;
  }

  #restoreAddress() {
    this.input.value = this.currentUrl || this.initialAddress;
  }

  /** @param {MouseEvent} event */
  #onClick(event) {
    const button = /** @type {Element} */ (event.target).closest?.('[data-browser-action]');
    if (!button || !this.element.contains(button) || /** @type {HTMLButtonElement} */ (button).disabled) return;
    switch (button.getAttribute('data-browser-action')) {
      case 'back':
        this.step(-1);
        break;
      case 'forward':
        this.step(1);
        break;
      case 'reload':
        this.reload();
        break;
      case 'stop':
        this.stop();
        break;
      case 'external':
        this.#openExternal();
        break;
      case 'close':
        this.close();
        break;
    }
  }

  /**
   * Navigates the frame.
   * @param {string} address
   * @param {number} [position] a place in the history list, for back and forward
   */
  setUrl(address, position) {
    if (this.destroyed) return;
    const url = normalizeBrowserAddress(address, this.currentUrl);
    const hashOnly = hashOnlyChange(this.currentUrl, url);
    if (position !== undefined) {
      this.historyIndex = position;
    } else {
      this.history.splice(this.historyIndex + 1);
      this.history.push(url);
      this.historyIndex = this.history.length - 1;
    }
    this.history[this.historyIndex] = url;
    this.currentUrl = url;
    this.stopped = false;
    if (!hashOnly) {
      this.frameToken = crypto.randomUUID();
      this.documentId = null;
    }
    this.input.value = url;
    this.expectReplace = true;
    this.frameReporting = false;
    this.#hideError();
    this.#setLoading(true, true, true);
    this.frame.hidden = false;
    this.frame.src = url;
  }

  /**
   * Resolves what the user submitted and opens it, unless a newer action
   * came first.
   * @param {string} text
   */
  async submit(text) {
    this.operation += 1;
    const operation = this.operation;
    this.stopped = false;
    this.#setLoading(true);
    this.#hideError();
    try {
      const resolve = this.options.resolveAddress;
      const address = resolve ? await resolve(text, this.currentUrl) : normalizeBrowserAddress(text, this.currentUrl);
      if (!this.destroyed && operation === this.operation) this.setUrl(address);
    } catch (error) {
      if (operation === this.operation) this.setError(messageOf(error));
    }
  }

  /** @param {number} delta -1 for back, 1 for forward */
  step(delta) {
    const target = this.historyIndex + delta;
    if (this.destroyed || this.pendingStep !== 0 || target < 0 || target >= this.history.length) return;
    this.stopped = false;
    if (this.frameReporting) {
      this.pendingStep = delta;
      this.#setLoading(true);
      this.#command(delta < 0 ? 'back' : 'forward');
    } else {
      this.setUrl(this.history[target], target);
    }
  }

  reload() {
    if (this.destroyed) return;
    if (!this.currentUrl && this.initialAddress) {
      this.submit(this.initialAddress);
      return;
    }
    const replacement = this.currentUrl ? this.options.reloadAddress?.(this.currentUrl) : null;
    if (replacement) {
      this.submit(replacement);
      return;
    }
    if (!this.currentUrl) return;
    this.stopped = false;
    this.#hideError();
    this.#setLoading(true);
    if (this.frameReporting) this.#command('reload');
    else this.setUrl(this.currentUrl, this.historyIndex);
  }

  stop() {
    if (this.destroyed) return;
    this.operation += 1;
    this.stopped = true;
    this.pendingStep = 0;
    this.#setLoading(false, false);
    if (this.frameReporting || this.documentId !== null) {
      this.#command('stop');
    } else {
      try {
        /** @type {Window} */ (this.frame.contentWindow).stop();
      } catch (_) {
        // A frame of another origin without the frame script cannot be
        // stopped from here; leaving its document stops its load.
        this.frame.src = 'about:blank';
      }
    }
    this.options.onStop?.();
  }

  async #openExternal() {
    if (!this.currentUrl) return;
    try {
      await this.options.onExternal?.(this.currentUrl);
    } catch (error) {
      this.setError(messageOf(error));
    }
  }

  /** @param {string} action */
  #command(action) {
    this.frame.contentWindow?.postMessage({ type: 'cadra-browser-command', token: this.frameToken, action }, '*');
  }

  #init() {
    this.frame.contentWindow?.postMessage(
      { type: 'cadra-browser-init', token: this.frameToken, documentId: this.documentId },
      '*',
    );
  }

  /** @param {MessageEvent} event */
  #onFrameMessage(event) {
    if (this.destroyed || !event.source || event.source !== this.frame.contentWindow) return;
    const data = event.data;
    if (!data || typeof data !== 'object') return;
    const origin = webOrigin(data.url);
    if (!origin || event.origin !== origin) return;
    if (data.type === 'cadra-browser-available') this.#onAvailable(data);
    else if (data.type === 'cadra-browser-state') this.#onState(data);
  }

  /** A new document in the frame announced itself. */
  #onAvailable(data) {
    if (typeof data.documentId !== 'string') return;
    if (data.documentId !== this.documentId) {
      const known = this.documentId !== null;
      const type = data.navigationType;
      const replaced = type === 'replace' || type === 'reload' || (type === undefined && !this.documentComplete);
      this.replaceNext = known && this.pendingStep === 0 && replaced;
      this.documentComplete = false;
      this.documentId = data.documentId;
      this.frameToken = crypto.randomUUID();
      this.#setLoading(true, true, known);
    }
    this.#init();
    if (this.stopped) this.#command('stop');
  }

  /** The frame's document reported where it is and how far it has loaded. */
  #onState(data) {
    if (data.token !== this.frameToken) return;
    if (this.documentId !== null && data.documentId !== this.documentId) return;
    const { mode } = data;
    const url = data.url;
    if (mode === 'navigating') {
      this.stopped = false;
      this.#setLoading(true);
      return;
    }
    this.frameReporting = true;
    if (data.readyState === 'complete') this.documentComplete = true;
    if (this.pendingStep !== 0) {
      this.historyIndex = Math.min(Math.max(this.historyIndex + this.pendingStep, 0), this.history.length - 1);
      this.history[this.historyIndex] = url;
      this.pendingStep = 0;
    } else if (this.expectReplace || this.replaceNext || mode === 'replace') {
      if (this.historyIndex >= 0) this.history[this.historyIndex] = url;
    } else if (mode === 'pop') {
      this.#moveToEntry(url);
    } else if (url !== this.currentUrl || mode === 'push') {
      this.history.splice(this.historyIndex + 1);
      this.history.push(url);
      this.historyIndex = this.history.length - 1;
    }
    this.expectReplace = false;
    this.replaceNext = false;
    this.currentUrl = url;
    this.options.onLocationChange?.(url);
    if (mode === 'stopped') this.stopped = true;
    if (this.stopped) this.#setLoading(false, false);
    else if (mode === 'loading' || data.readyState === 'loading') this.#setLoading(true);
    else this.#setLoading(false);
    this.#updateControls();
  }

  /**
   * The frame went back or forward by itself: the nearest earlier entry with
   * this address, else the nearest later one.
   * @param {string} url
   */
  #moveToEntry(url) {
    for (let at = this.historyIndex - 1; at >= 0; at -= 1) {
      if (this.history[at] === url) {
        this.historyIndex = at;
        return;
      }
    }
    for (let at = this.historyIndex + 1; at < this.history.length; at += 1) {
      if (this.history[at] === url) {
        this.historyIndex = at;
        return;
      }
    }
  }

  #onFrameLoad() {
    if (this.destroyed || !this.currentUrl) return;
    let installed = false;
    try {
      const frameWindow = /** @type {any} */ (this.frame.contentWindow);
      frameWindow.eval(BROWSER_FRAME_SCRIPT);
      installed = frameWindow.__cadraBrowserFrame === true;
    } catch (_) {
      // A frame of another origin can only be reached by messages.
    }
    this.#init();
    // A document without the frame script never reports: its load event is
    // the end of its loading.
    if (this.documentId === null && !installed) this.#setLoading(false);
  }

  /**
   * @param {boolean} on
   * @param {boolean} [animate]
   * @param {boolean} [force]
   */
  #setLoading(on, animate = true, force = false) {
    if (this.destroyed) return;
    if (on && this.stopped) return;
    if (on === this.loading && !force) {
      this.#updateControls();
      return;
    }
    this.loading = on;
    this.element.setAttribute('aria-busy', on ? 'true' : 'false');
    this.#setReloadButton(on);
    if (this.#classTimer !== null) clearTimeout(this.#classTimer);
    this.#classTimer = null;
    if (on) {
      this.element.classList.add('is-loading');
      this.bar.style.transition = 'none';
      this.bar.style.width = '0%';
      void this.bar.offsetWidth;
      this.bar.style.transition = `width ${this.timing.progressMs}ms ${PROGRESS_EASING}`;
      this.bar.style.width = '90%';
      if (this.#loadTimer !== null) clearTimeout(this.#loadTimer);
      this.#loadTimer = setTimeout(() => {
        this.#loadTimer = null;
        this.setError(SLOW_LOAD);
      }, this.timing.loadTimeoutMs);
    } else {
      if (this.#loadTimer !== null) clearTimeout(this.#loadTimer);
      this.#loadTimer = null;
      if (animate && this.element.classList.contains('is-loading')) {
        this.bar.style.transition = `width ${this.timing.finishMs}ms ease-out`;
        this.bar.style.width = '100%';
        this.#classTimer = setTimeout(() => {
          this.#classTimer = null;
          this.element.classList.remove('is-loading');
        }, this.timing.finishClassMs);
      } else {
        this.element.classList.remove('is-loading');
      }
    }
    this.#updateControls();
  }

  /** @param {boolean} loading */
  #setReloadButton(loading) {
    const button = this.reloadButton;
    const label = loading ? 'Stop loading' : 'Reload';
    button.setAttribute('data-browser-action', loading ? 'stop' : 'reload');
    button.setAttribute('aria-label', label);
    button.title = label;
    button.innerHTML = iconMarkup(loading ? 'stop' : 'reload');
  }

  #updateControls() {
    const last = this.history.length - 1;
    this.buttons.back.disabled = this.historyIndex <= 0 || this.pendingStep !== 0;
    this.buttons.forward.disabled = this.historyIndex >= last || this.pendingStep !== 0;
    this.reloadButton.disabled = !this.loading && !this.currentUrl && !this.initialAddress;
    this.buttons.external.disabled = !WEB_ADDRESS.test(this.currentUrl);
    if (document.activeElement !== this.input) this.#restoreAddress();
  }

  /** @param {string} message */
  setError(message) {
    if (this.destroyed) return;
    this.message.textContent = `Error: ${message}`;
    this.message.hidden = false;
    this.#setLoading(false, false);
  }

  #hideError() {
    this.message.hidden = true;
    this.message.textContent = '';
  }

  /** Parks the page (with keepAlive) or destroys it, then hands the focus back. */
  close() {
    if (this.destroyed || this.parked) return;
    const returnFocus = this.#returnFocus;
    if (this.options.keepAlive) {
      this.parked = true;
      this.element.hidden = true;
      this.element.inert = true;
      this.layer.deactivate();
      this.#escape?.abort();
      this.#escape = null;
      if (this.input === document.activeElement) this.input.blur();
    } else {
      this.destroy();
    }
    if (returnFocus instanceof HTMLElement && returnFocus.isConnected) returnFocus.focus({ preventScroll: true });
    this.options.onClose?.();
  }

  /** Shows a parked page again. */
  resume() {
    if (!this.parked || this.destroyed) return false;
    if (currentPage && currentPage !== this) currentPage.destroy();
    currentPage = this;
    this.show();
    return true;
  }

  destroy() {
    if (this.destroyed) return;
    this.destroyed = true;
    this.operation += 1;
    if (this.#loadTimer !== null) clearTimeout(this.#loadTimer);
    if (this.#classTimer !== null) clearTimeout(this.#classTimer);
    this.#loadTimer = this.#classTimer = null;
    this.#listeners.abort();
    this.#escape?.abort();
    this.layer.unregister();
    this.element.remove();
    if (currentPage === this) currentPage = null;
  }

  /** Called once at creation. */
  start() {
    currentPage = this;
    this.show();
    this.#setLoading(true);
    if (this.options.url) this.setUrl(this.options.url);
    else this.#updateControls();
  }
}

/**
 * Opens the in-app preview page; an earlier one is destroyed first.
 * @param {BrowserPageOptions} [options]
 * @returns {BrowserPage}
 */
export function createBrowserPage(options = {}) {
  currentPage?.destroy();
  const page = new BrowserPage(options);
  page.start();
  return page;
}

/** The preview page on screen, if any. */
export function shownBrowserPage() {
  return currentPage && !currentPage.parked && !currentPage.destroyed ? currentPage : null;
}
