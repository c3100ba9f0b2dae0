// Tabs and extra windows of the real program, driven by real keys and
// pointer clicks: the shortcuts of the pages, what the strip shows, the
// cascade of new windows, and the titles that the pages give their tabs.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { startDevService } from '../../../tools/dev-service/service.js';
import { App, waitFor, xdotool } from '../support/app.js';
import {
  BUTTON_WIDTH,
  DARK,
  GLYPH_TOLERANCE,
  STRIP_HEIGHT,
  captionButtons,
  closestDistance,
  evalWithin,
  findWindow,
  histogram,
  pageLoaded,
  screenWhere,
  showPage,
  stripTabs,
  tabState,
} from './support.js';

/**
 * Clicks into a window's page and gives that window the keyboard, as a window
 * manager does on a click (the test display has none), so that keys go to the
 * window's selected tab. The point lies left of where the cascade puts extra
 * windows, which cover `main`.
 */
function clickIntoPage(app, window) {
  // A window that has just closed may still be listed and then vanish while
  // it is looked at; xdotool fails on it, so such a search is tried again.
  let toplevel;
  for (let attempt = 0; attempt < 5 && !toplevel; attempt++) {
    try {
      toplevel = xdotool('search', '--onlyvisible', '--pid', app.process.pid)
        .split(/\s+/)
        .filter(Boolean)
        .find((id) => {
          const geometry = xdotool('getwindowgeometry', '--shell', id);
          return geometry.includes(`X=${window.x}\n`) && geometry.includes(`Y=${window.y}\n`);
        });
    } catch {
      toplevel = undefined;
    }
  }
  assert.ok(toplevel, `the X window of ${window.label}`);
  xdotool('windowfocus', '--sync', toplevel);
  xdotool('mousemove', window.x + 60, window.y + 400, 'click', 1);
}

/** Waits until a window's tab snapshot satisfies `check`, asked from one of its web views. */
function stateWhere(app, webview, check, what) {
  return waitFor(
    async () => {
      const state = await tabState(app, webview);
      return check(state) ? state : null;
    },
    { what },
  );
}

/** Clicks an element of a tab's page with the real pointer. */
async function clickElement(app, window, webview, selector) {
  const box = await evalWithin(
    app,
    webview,
    `const box = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect();
     return { x: box.x + box.width / 2, y: box.y + box.height / 2 };`,
  );
  xdotool('mousemove', Math.round(window.x + box.x), Math.round(window.y + STRIP_HEIGHT + box.y), 'click', 1);
}

describe('tabs in one window', () => {
  let app;
  let main;
  before(async () => {
    app = await App.start();
    await pageLoaded(app, 'main');
    main = await findWindow(app, 'main');
  });
  after(() => app?.stop());

  it('opens a selected tab at the right end on Ctrl+T and the strip shows both', async () => {
    clickIntoPage(app, main);
    xdotool('key', 'ctrl+t');
    const state = await stateWhere(app, 'main', (s) => s.tabs.length === 2, 'a second tab');
    assert.deepEqual(state, {
      fullscreen: false,
      selected: 'tab-1',
      tabs: [
        { id: 'main', title: 'Cadra' },
        { id: 'tab-1', title: 'Cadra' },
      ],
    });
    const strip = await waitFor(
      async () => {
        const shown = await stripTabs(app, 'main');
        return shown.tabs.length === 2 ? shown : null;
      },
      { what: 'the strip to show two tabs' },
    );
    assert.deepEqual(strip, {
      tabs: [
        { id: 'main', title: 'Cadra' },
        { id: 'tab-1', title: 'Cadra' },
      ],
      active: ['tab-1'],
    });

    await pageLoaded(app, 'tab-1');
    const views = Object.fromEntries((await findWindow(app, 'main')).webviews.map((view) => [view.label, view]));
    assert.equal(views['tab-1'].visible, true);
    assert.equal(views.main.visible, false, 'the tab left behind is hidden');
    assert.deepEqual([views['tab-1'].width, views['tab-1'].height], [main.width, main.height - STRIP_HEIGHT]);
  });

  it('steps with Ctrl+Tab and Ctrl+Shift+Tab and selects by position with Ctrl+1 and Ctrl+9', async () => {
    const steps = [
      ['ctrl+Tab', 'main'],
      ['ctrl+9', 'tab-1'],
      ['ctrl+1', 'main'],
      ['ctrl+Tab', 'tab-1'],
      ['ctrl+shift+Tab', 'main'],
      ['ctrl+Tab', 'tab-1'],
    ];
    for (const [keys, selected] of steps) {
      xdotool('key', keys);
      await stateWhere(app, 'main', (s) => s.selected === selected, `${keys} to select ${selected}`);
      await waitFor(async () => (await stripTabs(app, 'main')).active.join() === selected, {
        what: `the strip to mark ${selected} after ${keys}`,
      });
    }
  });

  it('closes the selected tab on Ctrl+W and selects its neighbour', async () => {
    xdotool('key', 'ctrl+w');
    const state = await stateWhere(app, 'main', (s) => s.tabs.length === 1, 'the tab to close');
    assert.deepEqual(state, { fullscreen: false, selected: 'main', tabs: [{ id: 'main', title: 'Cadra' }] });
    await waitFor(async () => (await stripTabs(app, 'main')).tabs.length === 1, { what: 'the strip to drop the tab' });
    const views = (await findWindow(app, 'main')).webviews;
    assert.deepEqual(views.map((view) => [view.label, view.visible]).sort(), [
      ['main', true],
      ['tab-strip-main', true],
    ]);
  });

  it('names the tab after the settings and landing pages and takes the shortcuts on the settings page', async () => {
    await showPage(app, 'main', 'setup.html');
    await stateWhere(app, 'main', (s) => s.tabs[0].title === 'Settings', 'the settings title');
    await waitFor(async () => (await stripTabs(app, 'main')).tabs[0]?.title === 'Settings', {
      what: 'the strip to show "Settings"',
    });

    clickIntoPage(app, main);
    xdotool('key', 'ctrl+t');
    const opened = await stateWhere(app, 'main', (s) => s.tabs.length === 2, 'a tab opened from the settings page');
    assert.equal(opened.tabs[1].id, 'tab-2', 'tab numbers are never reused');
    await pageLoaded(app, 'tab-2');
    xdotool('key', 'ctrl+w');
    await stateWhere(app, 'main', (s) => s.tabs.length === 1 && s.selected === 'main', 'back to one tab');

    await showPage(app, 'main', 'landing.html');
    await stateWhere(app, 'main', (s) => s.tabs[0].title === 'Cadra', 'the landing page title');
  });
});

describe('the app page names its tab after its breadcrumb', () => {
  let service;
  let app;
  let main;
  before(async () => {
    service = await startDevService({ port: 0, computers: [{ name: 'devbox', displayName: 'Dev computer' }] });
    app = await App.start();
    await pageLoaded(app, 'main');
    main = await findWindow(app, 'main');
    await evalWithin(
      app,
      'main',
      `document.getElementById('service-address').value = ${JSON.stringify(service.address)};
       document.getElementById('account-key').value = ${JSON.stringify(service.accountKey)};
       document.getElementById('sign-in-form').requestSubmit();
       return true;`,
    );
    await pageLoaded(app, 'main', ['/index.html']);
  });
  after(async () => {
    await app?.stop();
    await service?.close();
  });

  it('reports the computer on screen and "Cadra" for the list', async () => {
    await waitFor(
      () => evalWithin(app, 'main', `return document.querySelector('[data-device="devbox"]') !== null`),
      { what: 'the list of computers' },
    );
    await stateWhere(app, 'main', (s) => s.tabs[0].title === 'Cadra', 'the list title');

    await clickElement(app, main, 'main', '[data-device="devbox"]');
    await stateWhere(app, 'main', (s) => s.tabs[0].title === 'Dev computer', 'the computer title');
    await waitFor(async () => (await stripTabs(app, 'main')).tabs[0]?.title === 'Dev computer', {
      what: 'the strip to show the computer',
    });

    await clickElement(app, main, 'main', '[data-nav="home"]');
    await stateWhere(app, 'main', (s) => s.tabs[0].title === 'Cadra', 'the list title again');
  });
});

describe('extra windows', () => {
  let app;
  before(async () => {
    app = await App.start();
    await pageLoaded(app, 'main');
  });
  after(() => app?.stop());

  it('opens peek-1 on Ctrl+N at its cascade position as a tabbed window with caption buttons', async () => {
    clickIntoPage(app, await findWindow(app, 'main'));
    xdotool('key', 'ctrl+n');
    // The window comes first and gets its strip right after.
    await waitFor(async () => (await findWindow(app, 'peek-1'))?.webviews.length === 2, {
      what: 'the window peek-1 with its strip',
    });
    await pageLoaded(app, 'peek-1');
    const peek = await findWindow(app, 'peek-1');
    assert.deepEqual(
      [peek.x, peek.y, peek.width, peek.height, peek.decorated],
      [120 + (1 % 8) * 28, 120 + (1 % 8) * 28, 1024, 768, false],
    );
    const views = Object.fromEntries(peek.webviews.map((view) => [view.label, view]));
    assert.deepEqual(Object.keys(views).sort(), ['peek-1', 'tab-strip-peek-1']);
    assert.equal(views['tab-strip-peek-1'].width, peek.width - 3 * BUTTON_WIDTH);
    assert.deepEqual(await tabState(app, 'peek-1'), {
      fullscreen: false,
      selected: 'peek-1',
      tabs: [{ id: 'peek-1', title: 'Cadra' }],
    });
    assert.deepEqual(await tabState(app, 'main'), {
      fullscreen: false,
      selected: 'main',
      tabs: [{ id: 'main', title: 'Cadra' }],
    });

    const close = captionButtons(peek)[2];
    const png = await screenWhere(
      app,
      join(app.home, 'peek.png'),
      (path) => histogram(path, close)[0].color === DARK.strip,
      'the caption buttons of peek-1',
    );
    assert.ok(closestDistance(png, close, DARK.glyph) <= GLYPH_TOLERANCE, 'the close glyph of peek-1');
  });

  it('keeps counting tabs and windows across windows and never reuses a label', async () => {
    const peek = await findWindow(app, 'peek-1');
    clickIntoPage(app, peek);
    xdotool('key', 'ctrl+t');
    const state = await stateWhere(app, 'peek-1', (s) => s.tabs.length === 2, 'a tab in peek-1');
    assert.deepEqual(state.tabs.map((tab) => tab.id), ['peek-1', 'tab-1']);
    await pageLoaded(app, 'tab-1');

    // One counter numbers the tabs of all windows.
    const main = await findWindow(app, 'main');
    clickIntoPage(app, main);
    xdotool('key', 'ctrl+t');
    const inMain = await stateWhere(app, 'main', (s) => s.tabs.length === 2, 'a tab in main');
    assert.deepEqual(inMain.tabs.map((tab) => tab.id), ['main', 'tab-2']);
    assert.equal((await tabState(app, 'peek-1')).tabs.length, 2, 'peek-1 keeps its own tabs');
    await pageLoaded(app, 'tab-2');
    xdotool('key', 'ctrl+w');
    await stateWhere(app, 'main', (s) => s.tabs.length === 1, 'the tab of main to close');

    // Closing the only tab left closes the window; the program goes on.
    clickIntoPage(app, peek);
    xdotool('key', 'ctrl+w');
    await stateWhere(app, 'peek-1', (s) => s.tabs.length === 1, 'the tab of peek-1 to close');
    xdotool('key', 'ctrl+w');
    await waitFor(async () => !(await findWindow(app, 'peek-1')), { what: 'peek-1 to close' });
    assert.equal(app.process.exitCode, null);

    clickIntoPage(app, main);
    xdotool('key', 'ctrl+n');
    const next = await waitFor(() => findWindow(app, 'peek-2'), { what: 'the window peek-2' });
    assert.deepEqual([next.x, next.y], [120 + 2 * 28, 120 + 2 * 28]);
  });
});
