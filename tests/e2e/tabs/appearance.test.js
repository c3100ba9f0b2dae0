// The saved appearance in the real program: a theme chosen in one page
// reaches every web view and the window chrome and is written to
// appearance.json; the next run starts from that file; a corrupt file is
// ignored and left as it was.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { App, sleep, waitFor, xdotool } from '../support/app.js';
import {
  DARK,
  GLYPH_TOLERANCE,
  LIGHT,
  STRIP_HEIGHT,
  captionButtons,
  closestDistance,
  evalWithin,
  findWindow,
  histogram,
  invokeFrom,
  pageLoaded,
  pixels,
  screenWhere,
  showPage,
  webviewLabels,
} from './support.js';

const LIGHT_FILE = '{"mode":"light","preference":"light","canvas":"#ffffff","surface":"#f6f8fa","strip":"#d8dee4"}';

/** The folder of appearance.json under a test home (App.start points XDG_CONFIG_HOME at <home>/config). */
function appearanceFolder(home) {
  return join(home, 'config', 'com.velquor.app');
}

/** Waits until every app page of a web view has loaded. */
async function allLoaded(app) {
  for (const label of await webviewLabels(app)) {
    const page = label.startsWith('tab-strip-') ? ['/tabs.html'] : ['/landing.html', '/setup.html'];
    await pageLoaded(app, label, page);
  }
}

/** The theme each web view shows, with the global its init script set. */
async function themes(app) {
  const seen = {};
  for (const label of await webviewLabels(app)) {
    seen[label] = await evalWithin(
      app,
      label,
      `return { theme: document.documentElement.dataset.theme, native: window.__CADRA_NATIVE_THEME__ ?? null }`,
    );
  }
  return seen;
}

describe('choosing the light appearance in one page', () => {
  let app;
  let labels;
  before(async () => {
    app = await App.start();
    await pageLoaded(app, 'main');
    await showPage(app, 'main', 'setup.html');
    // A second tab in main and a second window, each with its strip, then
    // main's settings page back on top.
    assert.equal((await invokeFrom(app, 'main', 'macos_tabs_new')).ok, true);
    assert.equal((await invokeFrom(app, 'main', 'macos_tabs_new_window')).ok, true);
    await waitFor(async () => (await webviewLabels(app)).length === 5, { what: 'five web views' });
    await allLoaded(app);
    assert.equal((await invokeFrom(app, 'main', 'macos_tabs_select', { id: 'main' })).ok, true);
    labels = await webviewLabels(app);
    assert.deepEqual([...labels].sort(), ['main', 'peek-1', 'tab-1', 'tab-strip-main', 'tab-strip-peek-1']);
    for (const label of labels) {
      await evalWithin(
        app,
        label,
        `window.__themeArrivals = [];
         await window.__CADRA_HOST__.listen('cadra-theme', ({ payload }) => window.__themeArrivals.push(payload));
         return true;`,
      );
    }
  });
  after(() => app?.stop());

  it('reaches every web view once, the sending page included, when the radio is clicked', async () => {
    const main = await findWindow(app, 'main');
    await waitFor(
      () => evalWithin(app, 'main', `return document.querySelector('input[value="light"]') !== null`),
      { what: 'the appearance choice' },
    );
    const box = await evalWithin(
      app,
      'main',
      `const box = document.querySelector('input[value="light"]').getBoundingClientRect();
       return { x: box.x + box.width / 2, y: box.y + box.height / 2 };`,
    );
    xdotool('mousemove', Math.round(main.x + box.x), Math.round(main.y + STRIP_HEIGHT + box.y), 'click', 1);

    await waitFor(
      async () => Object.values(await themes(app)).every((seen) => seen.theme === 'light'),
      { what: 'every web view to turn light' },
    );
    // Pages that follow the change send the same appearance back; that is
    // answered without a second event.
    await sleep(1000);
    for (const label of labels) {
      assert.deepEqual(await evalWithin(app, label, 'return window.__themeArrivals'), ['light'], label);
    }
  });

  it('writes appearance.json as the compact light object', async () => {
    const file = join(appearanceFolder(app.home), 'appearance.json');
    assert.equal(readFileSync(file, 'utf8'), LIGHT_FILE);
  });

  it('repaints the strip and the caption buttons of every window in the light palette', async () => {
    const windows = [await findWindow(app, 'main'), await findWindow(app, 'peek-1')];
    const png = await screenWhere(
      app,
      join(app.home, 'light.png'),
      (path) => windows.every((window) => histogram(path, captionButtons(window)[2])[0].color === LIGHT.strip),
      'light caption buttons',
    );
    // peek-1, made last, has the keyboard; main's glyphs take the inactive
    // blend of strip and text colour.
    const glyphs = { main: LIGHT.inactiveGlyph, 'peek-1': LIGHT.glyph };
    for (const window of windows) {
      for (const button of captionButtons(window)) {
        assert.equal(histogram(png, button)[0].color, LIGHT.strip, `${window.label} ${button.name}`);
        const distance = closestDistance(png, button, glyphs[window.label]);
        assert.ok(distance <= GLYPH_TOLERANCE, `${window.label} ${button.name} glyph`);
      }
    }
    // The empty part of main's strip, above where peek-1 covers main.
    assert.equal(pixels(png, [[windows[0].x + 600, windows[0].y + 20]])[0], LIGHT.strip);
  });

  it('starts a window and a tab opened afterwards with the light preference', async () => {
    assert.equal((await invokeFrom(app, 'main', 'macos_tabs_new_window')).ok, true);
    assert.equal((await invokeFrom(app, 'main', 'macos_tabs_new')).ok, true);
    await waitFor(async () => (await webviewLabels(app)).length === 8, { what: 'peek-2 and a new tab' });
    await allLoaded(app);
    const seen = await themes(app);
    for (const label of ['peek-2', 'tab-strip-peek-2', 'tab-2']) {
      assert.deepEqual(seen[label], { theme: 'light', native: 'light' }, label);
    }
  });

  it('starts the next run from the saved file', async () => {
    const home = app.home;
    app.ownsHome = false;
    await app.stop();
    app = await App.start({ home });
    app.ownsHome = true;
    await allLoaded(app);
    // The strip's init script carries the preference the file holds.
    assert.deepEqual((await themes(app))['tab-strip-main'], { theme: 'light', native: 'light' });
    assert.equal(readFileSync(join(appearanceFolder(home), 'appearance.json'), 'utf8'), LIGHT_FILE);
  });
});

describe('a corrupt appearance.json', () => {
  const cases = [
    ['cut short', Buffer.from('{"mode":"light","preference":"light","canvas":"#ffffff"')],
    ['with a key given twice', Buffer.from(LIGHT_FILE.replace('}', ',"mode":"light"}'))],
    ['with a three-digit colour', Buffer.from(LIGHT_FILE.replace('#ffffff', '#fff'))],
    ['of binary bytes', Buffer.from([0xff, 0xfe, 0x00, 0x7b, 0x22, 0x80, 0x0a, 0x00])],
  ];

  for (const [name, bytes] of cases) {
    it(`starts dark and leaves the file as it was when it is ${name}`, async () => {
      const home = mkdtempSync(join(tmpdir(), 'cadra-e2e-'));
      mkdirSync(appearanceFolder(home), { recursive: true });
      const file = join(appearanceFolder(home), 'appearance.json');
      writeFileSync(file, bytes);
      const app = await App.start({ home });
      try {
        await allLoaded(app);
        const seen = await themes(app);
        assert.equal(seen.main.theme, 'dark');
        assert.deepEqual(seen['tab-strip-main'], { theme: 'dark', native: 'dark' });
        // The pages send their dark appearance at start; it equals the
        // default, so nothing is written.
        await sleep(1000);
        const png = app.screenshot(join(home, 'corrupt.png'));
        const close = captionButtons(await findWindow(app, 'main'))[2];
        assert.equal(histogram(png, close)[0].color, DARK.strip);
        assert.ok(readFileSync(file).equals(bytes), 'the file is untouched');
      } finally {
        await app.stop();
        rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
      }
    });
  }
});
