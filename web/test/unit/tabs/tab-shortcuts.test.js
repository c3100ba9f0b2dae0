import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { tabShortcut } from '../../../js/base/tab-shortcuts.js';

/** A key press as the page sees it; `code` defaults to the US-layout key. */
function press(key, modifiers = {}, extra = {}) {
  const code = /^[a-z]$/i.test(key) ? `Key${key.toUpperCase()}` : /^[0-9]$/.test(key) ? `Digit${key}` : key;
  return { key, code, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...modifiers, ...extra };
}

const ctrl = { ctrlKey: true };
const cmd = { metaKey: true };
const terminal = { target: { closest: (selector) => (selector === '.xterm' ? {} : null) } };

describe('tabShortcut', () => {
  // [name, event, isWindows, expected]
  const cases = [
    ['Ctrl+Tab steps right on Windows', press('Tab', ctrl), true, ['macos_tabs_step', { delta: 1 }]],
    ['Ctrl+Shift+Tab steps left on Windows', press('Tab', { ...ctrl, shiftKey: true }), true, ['macos_tabs_step', { delta: -1 }]],
    ['Ctrl+Tab steps right on macOS', press('Tab', ctrl), false, ['macos_tabs_step', { delta: 1 }]],
    ['Ctrl+Shift+Tab steps left on macOS', press('Tab', { ...ctrl, shiftKey: true }), false, ['macos_tabs_step', { delta: -1 }]],
    ['Ctrl+Meta+Tab is not taken', press('Tab', { ...ctrl, ...cmd }), true, null],
    ['Ctrl+T opens a tab', press('t', ctrl), true, ['macos_tabs_new', {}]],
    ['Ctrl+T with Caps Lock opens a tab', press('T', ctrl), true, ['macos_tabs_new', {}]],
    ['Ctrl+W closes the selected tab', press('w', ctrl), true, ['macos_tabs_close', {}]],
    ['Ctrl+N opens a window', press('n', ctrl), true, ['macos_tabs_new_window', {}]],
    ['Ctrl+1 selects the first tab', press('1', ctrl), true, ['macos_tabs_select_index', { index: 0 }]],
    ['Ctrl+8 selects the eighth tab', press('8', ctrl), true, ['macos_tabs_select_index', { index: 7 }]],
    ['Ctrl+9 selects the last tab', press('9', ctrl), true, ['macos_tabs_select_index', { index: -1 }]],
    ['Ctrl+Shift+T is not taken', press('T', { ...ctrl, shiftKey: true }), true, null],
    ['Ctrl+Alt+1 is not taken', press('1', { ...ctrl, altKey: true }), true, null],
    ['Ctrl+Shift+1 is not taken', press('!', { ...ctrl, shiftKey: true }, { code: 'Digit1' }), true, null],
    ['Ctrl+Meta+T is not taken', press('t', { ...ctrl, ...cmd }), true, null],
    ['a plain T is not taken', press('t'), true, null],
    ['Ctrl+X is not taken', press('x', ctrl), true, null],
    ['the number pad is not taken', press('1', ctrl, { code: 'Numpad1' }), true, null],
    ['Ctrl+Shift+] is not taken on Windows', press('}', { ...ctrl, shiftKey: true }, { code: 'BracketRight' }), true, null],
    ['Command+Shift+] steps right on macOS', press('}', { ...cmd, shiftKey: true }, { code: 'BracketRight' }), false, ['macos_tabs_step', { delta: 1 }]],
    ['Command+Shift+[ steps left on macOS', press('{', { ...cmd, shiftKey: true }, { code: 'BracketLeft' }), false, ['macos_tabs_step', { delta: -1 }]],
    ['Command+] without Shift is not taken', press(']', cmd, { code: 'BracketRight' }), false, null],
    ['Command+1 selects the first tab on macOS', press('1', cmd), false, ['macos_tabs_select_index', { index: 0 }]],
    ['Command+9 selects the last tab on macOS', press('9', cmd), false, ['macos_tabs_select_index', { index: -1 }]],
    ['Command+T is left to the macOS app', press('t', cmd), false, null],
    ['Ctrl+1 is not taken on macOS', press('1', ctrl), false, null],
    ['Ctrl+Command+1 is not taken on macOS', press('1', { ...ctrl, ...cmd }), false, null],
    ['Command+1 is not taken on Windows', press('1', cmd), true, null],
    ['nothing while composing', press('t', ctrl, { isComposing: true }), true, null],
    ['nothing when a handler already took the key', press('Tab', ctrl, { defaultPrevented: true }), true, null],
    ['Ctrl+Alt+Tab is not taken', press('Tab', { ...ctrl, altKey: true }), true, null],
  ];
  for (const [name, event, isWindows, expected] of cases) {
    test(name, () => assert.deepEqual(tabShortcut(event, isWindows), expected));
  }

  test('other layouts reach the letters through the physical key', () => {
    assert.deepEqual(tabShortcut(press('е', ctrl, { code: 'KeyT' }), true), ['macos_tabs_new', {}]);
    assert.deepEqual(tabShortcut(press('ц', ctrl, { code: 'KeyW' }), true), ['macos_tabs_close', {}]);
    // A layout that puts a Latin letter elsewhere keeps its own letter.
    assert.deepEqual(tabShortcut(press('y', ctrl, { code: 'KeyT' }), true), null);
    assert.deepEqual(tabShortcut(press('t', ctrl, { code: 'KeyK' }), true), ['macos_tabs_new', {}]);
  });

  test('inside the terminal only Ctrl+Tab is taken on Windows', () => {
    assert.equal(tabShortcut(press('t', ctrl, terminal), true), null);
    assert.equal(tabShortcut(press('w', ctrl, terminal), true), null);
    assert.equal(tabShortcut(press('1', ctrl, terminal), true), null);
    assert.deepEqual(tabShortcut(press('Tab', ctrl, terminal), true), ['macos_tabs_step', { delta: 1 }]);
    assert.deepEqual(tabShortcut(press('1', cmd, terminal), false), ['macos_tabs_select_index', { index: 0 }]);
  });
});
