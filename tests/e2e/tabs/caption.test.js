// The window chrome of the real program: the tab strip across the top, the
// three caption buttons drawn at its right end, their look under a real
// pointer, and the close button ending the program.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { App, sleep, xdotool } from '../support/app.js';
import {
  BUTTON_WIDTH,
  DARK,
  GLYPH_TOLERANCE,
  STRIP_HEIGHT,
  captionButtons,
  closestDistance,
  findWindow,
  histogram,
  pageLoaded,
  pixels,
  screenWhere,
} from './support.js';

const CLOSE_HOVER = '#c42b1c';
const CLOSE_PRESSED = '#b3271a';
const WHITE = '#ffffff';

describe('window chrome', () => {
  let app;
  let main;
  let buttons;
  before(async () => {
    app = await App.start();
    await pageLoaded(app, 'main');
    main = await findWindow(app, 'main');
    buttons = captionButtons(main);
  });
  after(() => app?.stop());

  it('lays the strip over the top row, short of the three caption buttons, and the tab below it', () => {
    const strip = main.webviews.find((view) => view.label === 'tab-strip-main');
    const own = main.webviews.find((view) => view.label === 'main');
    assert.equal(strip.uri, 'cadra://localhost/tabs.html');
    assert.equal(strip.width, main.width - 3 * BUTTON_WIDTH);
    assert.ok(strip.height > 0 && strip.height <= STRIP_HEIGHT, `strip height ${strip.height}`);
    assert.deepEqual([own.width, own.height, own.visible], [main.width, main.height - STRIP_HEIGHT, true]);
  });

  it('paints the strip with its tab and the three buttons in the dark appearance', async () => {
    const png = join(app.home, 'chrome.png');
    // Until the web views paint, the window shows its surface colour
    // everywhere; then the strip page draws its one tab on that colour.
    const points = [
      [main.x + 100, main.y + 30],
      [main.x + 600, main.y + 20],
      [main.x + 600, main.y + STRIP_HEIGHT + 20],
    ];
    await screenWhere(
      app,
      png,
      (path) => pixels(path, points).join() === [DARK.surface, DARK.strip, DARK.canvas].join(),
      'the tab in the strip over the page',
    );

    for (const button of buttons) {
      const colours = histogram(png, button);
      assert.equal(colours[0].color, DARK.strip, `${button.name} background`);
      assert.ok(closestDistance(png, button, DARK.glyph) <= GLYPH_TOLERANCE, `${button.name} glyph`);
    }
    // The maximise glyph is a hollow square; the close glyph a cross through the middle.
    const [maximizeMiddle, closeMiddle] = pixels(png, [buttons[1].centre, buttons[2].centre]);
    assert.equal(maximizeMiddle, DARK.strip);
    assert.notEqual(closeMiddle, DARK.strip);
  });

  it('shows hover and press on the close button and acts only when released on it', async () => {
    const close = buttons[2];
    const png = join(app.home, 'close.png');
    const dominant = (path) => histogram(path, close)[0].color;

    // A pointer comes in from the page and moves on across the button, as a
    // hand does; a move to where the pointer already rests reports nothing.
    xdotool('mousemove', main.x + 600, main.y + 300);
    await sleep(100);
    xdotool('mousemove', close.x + 4, close.y + 20);
    await sleep(100);
    xdotool('mousemove', ...close.centre);
    await screenWhere(app, png, (path) => dominant(path) === CLOSE_HOVER, 'the hovered close button');
    assert.ok(closestDistance(png, close, WHITE) <= GLYPH_TOLERANCE, 'white cross while hovered');

    xdotool('mousedown', 1);
    await screenWhere(app, png, (path) => dominant(path) === CLOSE_PRESSED, 'the pressed close button');

    // Leaving the button while holding it shows it plain, and releasing
    // elsewhere does nothing.
    xdotool('mousemove', ...buttons[0].centre);
    await screenWhere(app, png, (path) => dominant(path) === DARK.strip, 'the close button left while pressed');
    xdotool('mouseup', 1);
    await sleep(500);
    assert.equal(app.process.exitCode, null, 'the program still runs');
    assert.ok(await findWindow(app, 'main'), 'the window is still there');
  });

  it('closes the window on a click of the close button and the program ends with exit code 0', async () => {
    xdotool('mousemove', ...buttons[2].centre, 'click', 1);
    assert.deepEqual(await app.exited, { code: 0, signal: null });
    assert.equal(app.control.exitCode, 0, 'the exit reported on the control channel');
  });
});
