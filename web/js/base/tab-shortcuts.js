// Keyboard shortcuts of the desktop tabs. `tabShortcut` is DOM-free: it only
// reads the fields of a key event, so it is tested with plain objects.
import { isWindowsAppHost } from './desktop-host.js';

/** @typedef {[command: string, args: object]} TabCommand */

const LETTER_COMMANDS = { t: 'macos_tabs_new', w: 'macos_tabs_close', n: 'macos_tabs_new_window' };

/**
 * The Latin letter a key press stands for: its key when that is one, else the
 * physical key, so the shortcuts also work with Cyrillic or Greek layouts.
 * @param {{key?: string, code?: string}} event
 */
function shortcutLetter(event) {
  if (typeof event.key === 'string' && /^[a-z]$/i.test(event.key)) return event.key.toLowerCase();
  const physical = /^Key([A-Z])$/.exec(event.code ?? '');
  return physical ? physical[1].toLowerCase() : null;
}

/** The remote terminal takes Ctrl-letters and Ctrl-digits for itself. */
function insideTerminal(target) {
  return typeof target?.closest === 'function' && target.closest('.xterm') !== null;
}

/**
 * Maps a key press to the tab command it stands for.
 * @param {{key?: string, code?: string, ctrlKey?: boolean, metaKey?: boolean, shiftKey?: boolean,
 *   altKey?: boolean, isComposing?: boolean, defaultPrevented?: boolean, target?: any}} event
 * @param {boolean} isWindows the Ctrl-based desktop app; false for the macOS app
 * @returns {TabCommand|null}
 */
export function tabShortcut(event, isWindows) {
  if (event.isComposing || event.defaultPrevented || event.altKey) return null;
  // WebKitGTK reports Shift+Tab (ISO_Left_Tab) with key "Unidentified" and
  // code "Tab", so the physical key counts too.
  if (event.ctrlKey && !event.metaKey && (event.key === 'Tab' || event.code === 'Tab')) {
    return ['macos_tabs_step', { delta: event.shiftKey ? -1 : 1 }];
  }
  const modifierHeld = isWindows ? event.ctrlKey && !event.metaKey : event.metaKey && !event.ctrlKey;
  if (!modifierHeld) return null;
  if (isWindows && insideTerminal(event.target)) return null;

  if (isWindows && !event.shiftKey) {
    const command = LETTER_COMMANDS[shortcutLetter(event)];
    if (command) return [command, {}];
  }
  if (!isWindows && event.shiftKey) {
    if (event.code === 'BracketRight') return ['macos_tabs_step', { delta: 1 }];
    if (event.code === 'BracketLeft') return ['macos_tabs_step', { delta: -1 }];
  }
  const digit = event.shiftKey ? null : /^Digit([1-9])$/.exec(event.code ?? '');
  if (digit) {
    const number = Number(digit[1]);
    return ['macos_tabs_select_index', { index: number === 9 ? -1 : number - 1 }];
  }
  return null;
}

/**
 * Sends the tab command of every matching key press. The listener runs in the
 * capture phase and stops the event, so no page handler sees a shortcut.
 * @param {Window} win
 * @param {(command: string, args: object) => void} send
 * @returns {() => void} removes the listener
 */
export function installTabShortcuts(win, send) {
  const isWindows = isWindowsAppHost(win);
  /** @param {KeyboardEvent} event */
  const onKeyDown = (event) => {
    const shortcut = tabShortcut(event, isWindows);
    if (!shortcut) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    send(...shortcut);
  };
  win.addEventListener('keydown', onKeyDown, true);
  return () => win.removeEventListener('keydown', onKeyDown, true);
}
