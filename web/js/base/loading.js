// Loading indicators: the spinner markup and the loading state of buttons.

import { escapeHtml } from './html.js';

const ENDING_MS = 220;
/** @type {WeakMap<Element, ReturnType<typeof setTimeout>>} */
const endings = new WeakMap();

/**
 * @param {{size?: 'small'|'medium', label?: string}} [options]
 * @returns {string} the spinner's markup
 */
export function loadingSpinner({ size = 'medium', label = 'Loading' } = {}) {
  const sizeClass = size === 'small' ? 'small' : 'medium';
  return `<span class="loading-spinner loading-spinner-${sizeClass}" role="status" aria-label="${escapeHtml(label)}"></span>`;
}

/** @param {Element} button */
function clearLoading(button) {
  clearTimeout(endings.get(button));
  endings.delete(button);
  button.classList.remove('is-loading', 'is-loading-ending');
  button.removeAttribute('aria-busy');
}

/**
 * Marks the last of the buttons as loading (on), or lets the loading button
 * finish its ending animation (off).
 * @param {Iterable<Element|null|undefined>} buttons
 * @param {boolean} on
 */
export function setButtonLoading(buttons, on) {
  const list = [...buttons].filter(Boolean);
  if (on) {
    list.forEach(clearLoading);
    const last = list[list.length - 1];
    if (!last) return;
    last.classList.add('is-loading');
    last.setAttribute('aria-busy', 'true');
    return;
  }
  for (const button of list) {
    if (!button.classList.contains('is-loading')) continue;
    button.classList.add('is-loading-ending');
    button.removeAttribute('aria-busy');
    clearTimeout(endings.get(button));
    endings.set(
      button,
      setTimeout(() => {
        endings.delete(button);
        button.classList.remove('is-loading', 'is-loading-ending');
      }, ENDING_MS),
    );
  }
}
