// The undecorated window under a real window manager (openbox): it resizes
// from each of its four edges and four corners, the band that does so takes
// no clicks from the page or the caption buttons beyond its width, a
// maximised window has no band, and the strip still moves and maximises it.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { App, sleep, waitFor, xdotool } from '../support/app.js';
import { STRIP_HEIGHT, captionButtons, findWindow, pageLoaded, startWindowManager } from './support.js';

/** A press, a move in two steps and a release with the real pointer. */
async function drag([x, y], [dx, dy]) {
  xdotool('mousemove', x, y);
  await sleep(150);
  xdotool('mousedown', 1);
  await sleep(150);
  xdotool('mousemove', Math.round(x + dx / 2), Math.round(y + dy / 2));
  await sleep(150);
  xdotool('mousemove', x + dx, y + dy);
  await sleep(250);
  xdotool('mouseup', 1);
}

function geometry(window) {
  return { x: window.x, y: window.y, width: window.width, height: window.height };
}

function windowWhere(app, check, what) {
  return waitFor(
    async () => {
      const main = await findWindow(app, 'main');
      return main && check(main) ? main : null;
    },
    { what },
  );
}

/** The mouse-downs that the page of `main` has seen since the last call, in its own coordinates. */
function pagePresses(app) {
  return app.evalIn('main', 'const seen = window.__presses.splice(0); return seen;');
}

describe('the window under a window manager', () => {
  let app;
  let stopWindowManager;
  before(async () => {
    stopWindowManager = await startWindowManager();
    app = await App.start();
    await pageLoaded(app, 'main');
    await app.evalIn(
      'main',
      `window.__presses = [];
       addEventListener('mousedown', (event) => window.__presses.push([event.clientX, event.clientY]), true);
       return true;`,
    );
    // Room on every side for the drags below.
    const id = xdotool('search', '--onlyvisible', '--pid', app.process.pid).split(/\s+/).filter(Boolean)[0];
    xdotool('windowmove', '--sync', id, 200, 120);
    await windowWhere(app, (main) => main.x === 200 && main.y === 120, 'main at (200, 120)');
  });
  after(async () => {
    await app?.stop();
    await stopWindowManager?.();
  });

  // Each drag starts inside the band, a pixel or two from the edge or corner.
  const handles = [
    ['right edge', (w) => [w.x + w.width - 2, w.y + w.height / 2], [50, 0], { width: 50 }],
    ['bottom edge', (w) => [w.x + w.width / 2, w.y + w.height - 2], [0, 40], { height: 40 }],
    ['left edge', (w) => [w.x + 1, w.y + w.height / 2], [-30, 0], { x: -30, width: 30 }],
    ['top edge', (w) => [w.x + w.width / 2 - 100, w.y + 1], [0, -20], { y: -20, height: 20 }],
    ['bottom-right corner', (w) => [w.x + w.width - 1, w.y + w.height - 1], [20, 15], { width: 20, height: 15 }],
    ['top-left corner', (w) => [w.x + 1, w.y + 1], [-10, -12], { x: -10, y: -12, width: 10, height: 12 }],
    // Over the close button: the band wins within its width.
    ['top-right corner', (w) => [w.x + w.width - 2, w.y + 1], [14, -8], { y: -8, width: 14, height: 8 }],
    ['bottom-left corner', (w) => [w.x + 2, w.y + w.height - 2], [-16, 18], { x: -16, width: 16, height: 18 }],
  ];
  for (const [name, start, by, change] of handles) {
    it(`resizes from its ${name}`, async () => {
      const before = geometry(await findWindow(app, 'main'));
      const [x, y] = start(before).map(Math.round);
      await drag([x, y], by);
      const expected = { ...before };
      for (const [key, delta] of Object.entries(change)) expected[key] += delta;
      const after = await windowWhere(
        app,
        (main) => JSON.stringify(geometry(main)) === JSON.stringify(expected),
        `main resized to ${JSON.stringify(expected)}`,
      ).catch(async (error) => {
        error.message += `; it is ${JSON.stringify(geometry(await findWindow(app, 'main')))}`;
        throw error;
      });
      assert.deepEqual(geometry(after), expected);
      // The web views follow the new size.
      const own = after.webviews.find((view) => view.label === 'main');
      assert.deepEqual([own.width, own.height], [after.width, after.height - STRIP_HEIGHT]);
    });
  }

  it('leaves the page its clicks beyond the band', async () => {
    const main = await findWindow(app, 'main');
    await pagePresses(app);
    const middle = Math.round(main.y + main.height / 2);
    // In the band: no press reaches the page and nothing changes.
    xdotool('mousemove', main.x + main.width - 2, middle, 'click', 1);
    // Just past it: the page's own.
    xdotool('mousemove', main.x + main.width - 6, middle, 'click', 1);
    xdotool('mousemove', main.x + 5, middle, 'click', 1);
    const presses = await waitFor(() => app.evalIn('main', 'return window.__presses.length >= 2 && window.__presses'), {
      what: 'the presses in the page',
    });
    const pageY = middle - main.y - STRIP_HEIGHT;
    assert.deepEqual(presses, [
      [main.width - 6, pageY],
      [5, pageY],
    ]);
    assert.deepEqual(geometry(await findWindow(app, 'main')), geometry(main));
  });

  it('has no band while maximised, and the caption buttons below the band keep their clicks', async () => {
    const main = await findWindow(app, 'main');
    const maximize = captionButtons(main)[1];
    // Six pixels down: below the band, on the button.
    xdotool('mousemove', maximize.centre[0], main.y + 6, 'click', 1);
    const maximized = await windowWhere(app, (w) => w.maximized, 'main maximised');
    await sleep(300);
    await pagePresses(app);

    const middle = Math.round(maximized.y + maximized.height / 2);
    const edge = maximized.x + maximized.width - 1;
    await drag([edge, middle], [-60, 0]);
    const presses = await waitFor(() => app.evalIn('main', 'return window.__presses.length >= 1 && window.__presses'), {
      what: 'the press at the edge in the page',
    });
    assert.deepEqual(presses, [[maximized.width - 1, middle - maximized.y - STRIP_HEIGHT]]);
    assert.deepEqual(geometry(await findWindow(app, 'main')), geometry(maximized));

    // The top row is the buttons' right up to the edge of the screen.
    const restore = captionButtons(maximized)[1];
    xdotool('mousemove', restore.centre[0], maximized.y, 'click', 1);
    const restored = await windowWhere(app, (w) => !w.maximized, 'main restored');
    assert.deepEqual([restored.width, restored.height], [main.width, main.height]);
  });

  it('still moves by the strip and maximises on a double click there', async () => {
    const main = await findWindow(app, 'main');
    const strip = [main.x + 600, main.y + 20];
    await drag(strip, [30, 25]);
    const moved = await windowWhere(
      app,
      (w) => w.x === main.x + 30 && w.y === main.y + 25,
      'main moved by its strip',
    );
    assert.deepEqual([moved.width, moved.height], [main.width, main.height]);

    xdotool('mousemove', moved.x + 600, moved.y + 20, 'click', '--repeat', 2, '--delay', 80, 1);
    await windowWhere(app, (w) => w.maximized, 'main maximised by a double click on its strip');
  });
});
