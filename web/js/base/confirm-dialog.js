// The page-wide confirmation dialog: an alert dialog over everything else
// that answers the value of the button the user chose.

import { escapeHtml } from './html.js';

const Z_INDEX = 1500;
/** @type {Array<object>} the open dialogs, topmost last */
const openDialogs = [];
let dialogIds = 0;

/**
 * @typedef {[value: any, label: string, confirm?: boolean]} DialogButton
 */

/**
 * @param {string} title
 * @param {DialogButton[]} buttons in the order they appear
 * @param {any} dismissValue the answer to Escape or a click beside the box;
 *   null makes the dialog answerable by its buttons only
 * @param {string} [description]
 * @returns {Promise<any>}
 */
export function confirmDialog(title, buttons, dismissValue, description = '') {
  return new Promise((resolve) => {
    const id = ++dialogIds;
    const returnFocus = document.activeElement;
    const overlay = document.createElement('div');
    overlay.className = 'modal-overlay confirm-overlay';
    overlay.style.zIndex = String(Z_INDEX);
    const describedBy = description ? ` aria-describedby="confirm-description-${id}"` : '';
    overlay.innerHTML =
      `<div class="modal-box confirm-box" role="alertdialog" aria-modal="true" tabindex="-1" ` +
      `aria-labelledby="confirm-title-${id}"${describedBy}>` +
      `<h2 class="confirm-title" id="confirm-title-${id}">${escapeHtml(title)}</h2>` +
      (description ? `<p class="confirm-description" id="confirm-description-${id}">${escapeHtml(description)}</p>` : '') +
      `<div class="modal-actions">` +
      buttons
        .map(
          ([, label, confirm], index) =>
            `<button type="button" class="modal-btn ${confirm ? 'confirm' : 'cancel'}" data-index="${index}">` +
            `${escapeHtml(label)}</button>`,
        )
        .join('') +
      `</div></div>`;
    const box = /** @type {HTMLElement} */ (overlay.firstElementChild);
    const buttonElements = /** @type {HTMLButtonElement[]} */ ([...box.querySelectorAll('.modal-btn')]);
    const preferred = buttonElements[buttons.findIndex((button) => button[2])] ?? buttonElements[0] ?? null;

    const dialog = {};
    openDialogs.push(dialog);
    let closed = false;

    function close(value) {
      if (closed) return;
      closed = true;
      document.removeEventListener('keydown', onKeyDown, true);
      document.removeEventListener('focusin', onFocusIn, true);
      openDialogs.splice(openDialogs.indexOf(dialog), 1);
      overlay.remove();
      if (returnFocus instanceof HTMLElement && returnFocus.isConnected) returnFocus.focus({ preventScroll: true });
      resolve(value);
    }

    function press(button) {
      close(buttons[Number(button.dataset.index)][0]);
    }

    function onKeyDown(event) {
      if (openDialogs[openDialogs.length - 1] !== dialog || event.isComposing) return;
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopPropagation();
        if (dismissValue !== null) close(dismissValue);
      } else if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        event.stopPropagation();
        // A focused button answers for itself, so that Enter never picks a
        // different button than the one the focus ring shows.
        const focused = buttonElements.find((button) => button === document.activeElement);
        const chosen = focused ?? preferred;
        if (chosen) press(chosen);
      } else if (event.key === 'Tab') {
        event.preventDefault();
        event.stopPropagation();
        if (buttonElements.length === 0) return;
        const at = buttonElements.indexOf(/** @type {any} */ (document.activeElement));
        const step = event.shiftKey ? -1 : 1;
        const next = at < 0 ? (event.shiftKey ? buttonElements.length - 1 : 0) : at + step;
        buttonElements[(next + buttonElements.length) % buttonElements.length].focus();
      }
    }

    // Focus that escapes the box (a click beside it, script elsewhere) is
    // brought back, so keys keep reaching the dialog.
    function onFocusIn(event) {
      if (openDialogs[openDialogs.length - 1] !== dialog) return;
      if (!box.contains(/** @type {Node} */ (event.target))) (preferred ?? box).focus({ preventScroll: true });
    }

    overlay.addEventListener('click', (event) => {
      const button = /** @type {Element} */ (event.target).closest?.('.modal-btn');
      if (button && box.contains(button)) press(/** @type {HTMLElement} */ (button));
      else if (event.target === overlay && dismissValue !== null) close(dismissValue);
    });
    document.addEventListener('keydown', onKeyDown, true);
    document.addEventListener('focusin', onFocusIn, true);
    document.body.appendChild(overlay);
    (preferred ?? box).focus({ preventScroll: true });
  });
}
