// Real pointer and keyboard input into the page of the window `main`.
import assert from 'node:assert/strict';

import { xdotool } from '../support/app.js';
import { findWindow } from '../tabs/support.js';

/** Gives `main` the keyboard, as a window manager would on a click (the test display has none). */
export function focusProgramWindow(app) {
  const id = xdotool('search', '--onlyvisible', '--pid', app.process.pid).split(/\s+/).filter(Boolean)[0];
  assert.ok(id, 'the X window of the program');
  xdotool('windowfocus', '--sync', id);
}

/** Clicks a point given in the coordinates of the page of `main`. */
export async function clickInPage(app, [x, y]) {
  const main = await findWindow(app, 'main');
  const own = main.webviews.find((view) => view.label === 'main');
  xdotool('mousemove', Math.round(main.x + own.x + x), Math.round(main.y + own.y + y), 'click', 1);
}
