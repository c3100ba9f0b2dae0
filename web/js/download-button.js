// The download button's four looks: idle, busy (a spinner that becomes a pie
// once the size is known), done and failed; the last two return to idle on
// their own.

import '../styles/download-button.css';
import { nativeSaveOpensAfterTransfer } from './api/downloads.js';
import { progressIndicatorHtml, setProgressPie } from './api/progress-indicator.js';

/** How long "done" and "failed" stay before the button is idle again. */
export const DOWNLOAD_STATE_RESET_MS = 1500;

const ICON_PATHS = {
  download: '<path d="M12 3v12m-5-5 5 5 5-5M5 16v5h14v-5"/>',
  check: '<path d="M5 12.5l4.5 4.5L19 7.5" stroke-linecap="round" stroke-linejoin="round"/>',
  cross: '<path d="M7 7l10 10M17 7L7 17" stroke-linecap="round"/>',
};

const STATE_ICONS = { idle: 'download', busy: 'download', done: 'check', failed: 'cross' };

/** @type {WeakMap<Element, ReturnType<typeof setTimeout>>} */
const resetTimers = new WeakMap();

/** @param {keyof typeof ICON_PATHS} icon */
function iconHtml(icon) {
  return (
    '<svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2"' +
    ` aria-hidden="true">${ICON_PATHS[icon]}</svg>`
  );
}

function spinnerHtml() {
  return (
    '<span class="file-download-spinner" role="progressbar" aria-label="Downloading" aria-valuemin="0"' +
    ` aria-valuemax="100">${progressIndicatorHtml()}</span>`
  );
}

/**
 * @param {HTMLButtonElement} button
 * @param {string} state
 * @param {{busy: boolean, finished: boolean, spinning: boolean}} look
 */
function redraw(button, state, { busy, finished, spinning }) {
  clearTimeout(resetTimers.get(button));
  resetTimers.delete(button);
  button.disabled = busy;
  button.classList.toggle('is-downloading', spinning);
  button.classList.toggle('is-failed', state === 'failed');
  button.setAttribute('aria-busy', spinning ? 'true' : 'false');
  const icon = finished ? 'check' : STATE_ICONS[/** @type {keyof typeof STATE_ICONS} */ (state)] || 'download';
  button.innerHTML = iconHtml(/** @type {keyof typeof ICON_PATHS} */ (icon)) + (spinning ? spinnerHtml() : '');
  if (state === 'done' || state === 'failed') {
    resetTimers.set(
      button,
      setTimeout(() => setDownloadButtonState(button), DOWNLOAD_STATE_RESET_MS),
    );
  }
}

/**
 * @param {HTMLButtonElement} button
 * @param {number|undefined} progress
 */
function showProgress(button, progress) {
  const spinner = button.querySelector('.file-download-spinner');
  if (!spinner) return;
  let percent = 0;
  if (Number.isFinite(progress)) {
    percent = Math.min(99, Math.max(0, Math.round(/** @type {number} */ (progress) * 100)));
    spinner.classList.add('has-progress');
    spinner.setAttribute('aria-valuenow', String(percent));
  } else {
    spinner.classList.remove('has-progress');
    spinner.removeAttribute('aria-valuenow');
  }
  setProgressPie(spinner, percent);
}

/**
 * Shows a download's state on its button. Repeated "busy" calls during one
 * transfer only move the pie, so the spinner keeps turning smoothly.
 * @param {HTMLButtonElement} button
 * @param {'idle'|'busy'|'done'|'failed'} [state]
 * @param {number} [progress] 0 to 1 while busy, when the size is known
 */
export function setDownloadButtonState(button, state = 'idle', progress = undefined) {
  const busy = state === 'busy';
  // Where the host's save step follows the transfer, a complete transfer is
  // shown as done, and the button stays disabled until the caller moves on.
  const finished = busy && /** @type {number} */ (progress) >= 1 && nativeSaveOpensAfterTransfer();
  const spinning = busy && !finished;
  if (!busy || !button.classList.contains('is-downloading') || finished) {
    redraw(button, state, { busy, finished, spinning });
  }
  if (spinning) showProgress(button, progress);
}
