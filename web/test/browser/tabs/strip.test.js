// The tab strip page as built into dist/, driven by a real Chromium with a
// fake desktop host in place of the native side.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { FAKE_HOST_SCRIPT, distDir, launchBrowser, serveStatic } from '../../support/browser.js';

const THREE_TABS = {
  tabs: [
    { id: 'main', title: 'Cadra' },
    { id: 'tab-1', title: 'Fix the login loop' },
    { id: 'tab-2', title: 'Settings' },
  ],
  selected: 'tab-1',
  fullscreen: false,
};

let browser;
let server;

before(async () => {
  server = await serveStatic(process.env.CADRA_DIST_DIR || distDir);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

/**
 * Opens the strip page with the fake host answering every tab command with
 * null and `macos_tabs_state` with the given snapshot.
 * @param {{snapshot?: object, platform?: string, setup?: string, viewport?: object}} [options]
 */
async function openStrip({ snapshot = THREE_TABS, platform = 'linux', setup = '', viewport } = {}) {
  const page = await browser.newPage({ viewport: viewport ?? { width: 1024, height: 41 } });
  const problems = { warnings: [], errors: [] };
  page.on('console', (message) => {
    if (message.type() === 'warning') problems.warnings.push(message.text());
  });
  page.on('pageerror', (error) => problems.errors.push(error.message));
  await page.addInitScript(FAKE_HOST_SCRIPT);
  await page.addInitScript(
    ({ snapshot, platform }) => {
      window.__CADRA_HOST__.platform = platform;
      const handlers = window.__fakeHostHandlers;
      for (const command of ['select', 'close', 'new', 'move', 'step', 'select_index', 'new_window']) {
        handlers[`macos_tabs_${command}`] = () => null;
      }
      handlers.macos_tabs_state = () => snapshot;
      handlers.appearance_set = () => null;
      handlers['plugin:window|start_dragging'] = () => null;
      handlers['plugin:window|internal_toggle_maximize'] = () => null;
    },
    { snapshot, platform },
  );
  if (setup) await page.addInitScript(setup);
  await page.goto(`${server.url}/tabs.html`);
  if (snapshot.tabs?.length) await page.waitForSelector('.tab');
  return { page, problems };
}

/** The tab commands the page sent, without the appearance it also reports. */
function tabCalls(page) {
  return page.evaluate(() =>
    window.__fakeHostCalls
      .filter((call) => call.command !== 'appearance_set')
      .map((call) => ({ command: call.command, args: call.args })),
  );
}

function clearCalls(page) {
  return page.evaluate(() => {
    window.__fakeHostCalls.length = 0;
  });
}

function tabIds(page) {
  return page.$$eval('.tab-list > *', (elements) => elements.map((element) => element.dataset.id ?? 'new'));
}

function emitSnapshot(page, snapshot) {
  return page.evaluate((payload) => window.__fakeHostEmit('macos-tabs', payload), snapshot);
}

/** Presses a tab in its middle and moves the pointer by dx in a few steps. */
async function pressAndMove(page, id, dx) {
  const box = await page.locator(`.tab[data-id="${id}"]`).boundingBox();
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx, y, { steps: 4 });
  return box;
}

describe('tab strip rendering', () => {
  test('draws the state it asks for once it listens, with the Ctrl-based look', async () => {
    const { page, problems } = await openStrip();
    const calls = await tabCalls(page);
    assert.deepEqual(calls[0], { command: 'macos_tabs_state', args: {} });

    assert.equal(await page.title(), 'Cadra tabs');
    assert.deepEqual(await tabIds(page), ['main', 'tab-1', 'tab-2', 'new']);
    const tabs = await page.$$eval('.tab', (elements) =>
      elements.map((tab) => ({
        role: tab.getAttribute('role'),
        title: tab.querySelector('.tab-title').textContent,
        tooltip: tab.title,
        active: tab.classList.contains('active'),
        selected: tab.getAttribute('aria-selected'),
        close: tab.querySelector('.tab-close').getAttribute('aria-label'),
      })),
    );
    assert.deepEqual(tabs, [
      { role: 'tab', title: 'Cadra', tooltip: 'Cadra', active: false, selected: 'false', close: 'Close tab' },
      { role: 'tab', title: 'Fix the login loop', tooltip: 'Fix the login loop', active: true, selected: 'true', close: 'Close tab' },
      { role: 'tab', title: 'Settings', tooltip: 'Settings', active: false, selected: 'false', close: 'Close tab' },
    ]);
    const strip = await page.$eval('#tab-strip', (element) => ({
      classes: [...element.classList],
      newTabTitle: element.querySelector('.tab-new').title,
      paddingLeft: getComputedStyle(element).paddingLeft,
    }));
    assert.deepEqual(strip, { classes: ['tab-strip', 'windows'], newTabTitle: 'New Tab (Ctrl+T)', paddingLeft: '8px' });
    assert.deepEqual(problems, { warnings: [], errors: [] });
    await page.close();
  });

  test('later snapshots keep each tab element, move, retitle and drop tabs', async () => {
    const { page } = await openStrip();
    await page.$$eval('.tab', (elements) => elements.forEach((tab) => (tab.dataset.mark = tab.dataset.id)));

    await emitSnapshot(page, {
      tabs: [
        { id: 'tab-2', title: 'Settings' },
        { id: 'tab-3', title: 'New <b>tab</b>' },
        { id: 'main', title: 'Home' },
      ],
      selected: 'tab-3',
      fullscreen: true,
    });
    assert.deepEqual(await tabIds(page), ['tab-2', 'tab-3', 'main', 'new']);
    const tabs = await page.$$eval('.tab', (elements) =>
      elements.map((tab) => [tab.dataset.mark ?? null, tab.querySelector('.tab-title').innerHTML, tab.classList.contains('active')]),
    );
    assert.deepEqual(tabs, [
      ['tab-2', 'Settings', false],
      [null, 'New &lt;b&gt;tab&lt;/b&gt;', true],
      ['main', 'Home', false],
    ]);
    assert.equal(await page.$eval('#tab-strip', (element) => element.classList.contains('fullscreen')), true);

    // A new selection alone moves the active class without new elements.
    await emitSnapshot(page, {
      tabs: [{ id: 'tab-2', title: 'Settings' }, { id: 'tab-3', title: 'New <b>tab</b>' }, { id: 'main', title: 'Home' }],
      selected: 'main',
      fullscreen: false,
    });
    const after = await page.$$eval('.tab', (elements) =>
      elements.map((tab) => [tab.dataset.mark ?? 'fresh', tab.classList.contains('active')]),
    );
    assert.deepEqual(after, [['tab-2', false], ['fresh', false], ['main', true]]);
    assert.equal(await page.$eval('#tab-strip', (element) => element.classList.contains('fullscreen')), false);
    await page.close();
  });

  test('ignores payloads without a list of tabs', async () => {
    const { page, problems } = await openStrip();
    for (const payload of [null, {}, { tabs: 'main' }, 'macos-tabs']) await emitSnapshot(page, payload);
    assert.deepEqual(await tabIds(page), ['main', 'tab-1', 'tab-2', 'new']);
    assert.deepEqual(problems.errors, []);
    await page.close();
  });

  test('warns once when the state cannot be loaded and waits for the next snapshot', async () => {
    const { page, problems } = await openStrip({
      snapshot: { tabs: [] },
      setup: `window.__fakeHostHandlers.macos_tabs_state = () => { throw 'This window has no tabs'; };`,
    });
    await page.waitForFunction(() => window.__fakeHostCalls.some((call) => call.command === 'macos_tabs_state'));
    await page.waitForTimeout(50);
    assert.deepEqual(problems.warnings, ['Cadra could not load tabs This window has no tabs']);
    assert.deepEqual(await tabIds(page), ['new']);
    await emitSnapshot(page, THREE_TABS);
    assert.deepEqual(await tabIds(page), ['main', 'tab-1', 'tab-2', 'new']);
    await page.close();
  });

  test('warns when the snapshot listener cannot be registered', async () => {
    const { page, problems } = await openStrip({
      snapshot: { tabs: [] },
      setup: `{
        const listen = window.__CADRA_HOST__.listen;
        window.__CADRA_HOST__.listen = (event, handler) =>
          event === 'macos-tabs' ? Promise.reject(new Error('listen refused')) : listen(event, handler);
      }`,
    });
    await page.waitForTimeout(100);
    assert.equal(problems.warnings.length, 1);
    assert.match(problems.warnings[0], /^Cadra could not load tabs Error: listen refused/);
    assert.equal((await tabCalls(page)).some((call) => call.command === 'macos_tabs_state'), false);
    await page.close();
  });
});

describe('tab strip mouse actions', () => {
  test('press selects, close button and middle click close, plus opens a tab', async () => {
    const { page } = await openStrip();
    await clearCalls(page);
    await page.click('.tab[data-id="tab-2"] .tab-title');
    await page.click('.tab[data-id="main"] .tab-close');
    await page.click('.tab[data-id="tab-1"]', { button: 'middle' });
    await page.click('.tab-new');
    assert.deepEqual(await tabCalls(page), [
      { command: 'macos_tabs_select', args: { id: 'tab-2' } },
      { command: 'macos_tabs_close', args: { id: 'main' } },
      { command: 'macos_tabs_close', args: { id: 'tab-1' } },
      { command: 'macos_tabs_new', args: {} },
    ]);
    await page.close();
  });

  test('failed tab commands are swallowed and change nothing', async () => {
    const { page, problems } = await openStrip({
      setup: `for (const name of ['select', 'close', 'new']) {
        window.__fakeHostHandlers['macos_tabs_' + name] = () => Promise.reject('Tab is closed');
      }`,
    });
    await page.click('.tab[data-id="tab-2"]');
    await page.click('.tab[data-id="main"] .tab-close');
    await page.click('.tab-new');
    await page.waitForTimeout(50);
    assert.deepEqual(await tabIds(page), ['main', 'tab-1', 'tab-2', 'new']);
    assert.deepEqual(problems, { warnings: [], errors: [] });
    await page.close();
  });

  test('the empty strip moves the window and a double click maximises it', async () => {
    const { page } = await openStrip();
    await clearCalls(page);
    await page.mouse.click(1000, 20);
    await page.mouse.dblclick(1000, 20);
    await page.mouse.click(3, 38);
    await page.click('.tab[data-id="main"]');
    await page.click('.tab-new');
    const commands = (await tabCalls(page)).map((call) => call.command);
    assert.deepEqual(commands, [
      'plugin:window|start_dragging',
      'plugin:window|start_dragging',
      'plugin:window|internal_toggle_maximize',
      'plugin:window|start_dragging',
      'macos_tabs_select',
      'macos_tabs_new',
    ]);
    await page.close();
  });
});

describe('dragging tabs', () => {
  test('a 3 px wiggle selects the tab but moves nothing', async () => {
    const { page } = await openStrip();
    await clearCalls(page);
    await pressAndMove(page, 'tab-1', 3);
    assert.equal(await page.$eval('.tab-list', (list) => list.classList.contains('reordering')), false);
    await page.mouse.up();
    assert.deepEqual(await tabCalls(page), [{ command: 'macos_tabs_select', args: { id: 'tab-1' } }]);
    assert.deepEqual(await tabIds(page), ['main', 'tab-1', 'tab-2', 'new']);
    await page.close();
  });

  test('dragging the middle tab past half the next one moves it to the end', async () => {
    const { page } = await openStrip();
    await clearCalls(page);
    const box = await pressAndMove(page, 'tab-1', 0);
    await page.mouse.move(box.x + box.width / 2 + box.width / 2 + 2, box.y + 5, { steps: 5 });
    const during = await page.$$eval('.tab', (tabs) =>
      tabs.map((tab) => [tab.dataset.id, tab.classList.contains('dragging'), tab.style.transform]),
    );
    assert.deepEqual(during, [
      ['main', false, ''],
      ['tab-1', true, `translateX(${box.width / 2 + 2}px)`],
      ['tab-2', false, `translateX(${-box.width}px)`],
    ]);
    assert.equal(await page.$eval('.tab-list', (list) => list.classList.contains('reordering')), true);
    await page.mouse.up();

    assert.deepEqual(await tabCalls(page), [
      { command: 'macos_tabs_select', args: { id: 'tab-1' } },
      { command: 'macos_tabs_move', args: { id: 'tab-1', index: 2 } },
    ]);
    assert.deepEqual(await tabIds(page), ['main', 'tab-2', 'tab-1', 'new']);
    const settled = await page.$$eval('.tab', (tabs) => tabs.map((tab) => tab.style.transform + tab.className));
    assert.deepEqual(settled, ['tab', 'tab', 'tab active']);
    await page.close();
  });

  test('the dragged tab stops at the outer edges of the tabs', async () => {
    const { page } = await openStrip();
    const first = await page.locator('.tab[data-id="main"]').boundingBox();
    const last = await page.locator('.tab[data-id="tab-2"]').boundingBox();
    await pressAndMove(page, 'tab-1', 900);
    const right = await page.$eval('.tab[data-id="tab-1"]', (tab) => tab.getBoundingClientRect().right);
    assert.equal(right, last.x + last.width);
    await page.mouse.move(0, 10, { steps: 4 });
    const left = await page.$eval('.tab[data-id="tab-1"]', (tab) => tab.getBoundingClientRect().left);
    assert.equal(left, first.x);
    await page.mouse.up();
    await page.close();
  });

  test('a snapshot that arrives during a drag waits for the drop', async () => {
    const { page } = await openStrip();
    const box = await pressAndMove(page, 'tab-1', 30);
    await emitSnapshot(page, { ...THREE_TABS, tabs: [...THREE_TABS.tabs, { id: 'tab-3', title: 'Later' }] });
    assert.deepEqual(await tabIds(page), ['main', 'tab-1', 'tab-2', 'new']);
    // Back to where it started: no move, and the held snapshot shows.
    await page.mouse.move(box.x + box.width / 2, 10, { steps: 2 });
    await page.mouse.up();
    assert.deepEqual(await tabIds(page), ['main', 'tab-1', 'tab-2', 'tab-3', 'new']);
    assert.equal((await tabCalls(page)).some((call) => call.command === 'macos_tabs_move'), false);
    await page.close();
  });

  test('a failed move puts the tabs back in the native order', async () => {
    const { page, problems } = await openStrip({
      setup: `window.__fakeHostHandlers.macos_tabs_move = () =>
        new Promise((_, reject) => { window.__failMove = () => reject('Tab is closed'); });`,
    });
    await pressAndMove(page, 'tab-2', -700);
    await page.mouse.up();
    assert.deepEqual(await tabIds(page), ['tab-2', 'main', 'tab-1', 'new']);
    await page.evaluate(() => window.__failMove());
    await page.waitForFunction(() => document.querySelector('.tab-list > .tab').dataset.id === 'main');
    assert.deepEqual(await tabIds(page), ['main', 'tab-1', 'tab-2', 'new']);
    assert.deepEqual(problems.errors, []);
    await page.close();
  });

  test('a cancelled pointer ends the drag like a release', async () => {
    const { page } = await openStrip();
    await clearCalls(page);
    await page.evaluate(() => {
      const tab = document.querySelector('.tab[data-id="main"]');
      const { left, width, top } = tab.getBoundingClientRect();
      const at = (type, x) =>
        tab.dispatchEvent(new PointerEvent(type, { bubbles: true, button: 0, pointerId: 7, clientX: x, clientY: top + 5 }));
      at('pointerdown', left + width / 2);
      at('pointermove', left + width * 1.6);
      at('pointercancel', left + width * 1.6);
    });
    assert.deepEqual(await tabCalls(page), [{ command: 'macos_tabs_move', args: { id: 'main', index: 1 } }]);
    assert.deepEqual(await tabIds(page), ['tab-1', 'main', 'tab-2', 'new']);
    await page.close();
  });
});

describe('tab strip keys and hosts', () => {
  test('tab shortcuts work while the strip has the keyboard focus', async () => {
    const { page } = await openStrip({
      setup: `window.__keysSeen = []; addEventListener('keydown', (e) => {
        if (!['Control', 'Shift'].includes(e.key)) window.__keysSeen.push(e.key);
      });`,
    });
    await clearCalls(page);
    await page.keyboard.press('Control+KeyT');
    await page.keyboard.press('Control+Shift+Tab');
    await page.keyboard.press('Control+Digit9');
    await page.keyboard.press('KeyA');
    assert.deepEqual(await tabCalls(page), [
      { command: 'macos_tabs_new', args: {} },
      { command: 'macos_tabs_step', args: { delta: -1 } },
      { command: 'macos_tabs_select_index', args: { index: -1 } },
    ]);
    assert.deepEqual(await page.evaluate(() => window.__keysSeen), ['a']);
    await page.close();
  });

  test('in the macOS app the strip leaves room for the window buttons outside fullscreen', async () => {
    const { page } = await openStrip({ platform: 'macos' });
    const look = () =>
      page.$eval('#tab-strip', (strip) => [strip.className, getComputedStyle(strip).paddingLeft, strip.querySelector('.tab-new').title]);
    assert.deepEqual(await look(), ['tab-strip', '84px', 'New Tab (⌘T)']);
    await emitSnapshot(page, { ...THREE_TABS, fullscreen: true });
    assert.deepEqual(await look(), ['tab-strip fullscreen', '8px', 'New Tab (⌘T)']);
    await page.close();
  });

  test('the strip takes its palette from the page theme', async () => {
    const palettes = {
      dark: { strip: 'rgb(1, 4, 9)', active: 'rgb(22, 27, 34)', activeText: 'rgb(230, 237, 243)', text: 'rgb(177, 186, 196)', action: 'rgb(125, 133, 144)', separator: 'rgb(72, 79, 88)' },
      light: { strip: 'rgb(216, 222, 228)', active: 'rgb(246, 248, 250)', activeText: 'rgb(31, 35, 40)', text: 'rgb(89, 99, 110)', action: 'rgb(101, 109, 118)', separator: 'rgb(182, 191, 200)' },
    };
    const fourTabs = { ...THREE_TABS, tabs: [...THREE_TABS.tabs, { id: 'tab-3', title: 'Later' }] };
    for (const [theme, expected] of Object.entries(palettes)) {
      const { page } = await openStrip({ snapshot: fourTabs, setup: `localStorage.setItem('cadra-theme', '${theme}');` });
      const look = await page.evaluate(() => {
        const style = (selector, pseudo) => getComputedStyle(document.querySelector(selector), pseudo);
        return {
          strip: style('body').backgroundColor,
          active: style('.tab.active', '::before').backgroundColor,
          activeText: style('.tab.active').color,
          text: style('.tab[data-id="main"]').color,
          action: style('.tab-new').color,
          // The only visible separator stands between the last two tabs.
          separator: style('.tab[data-id="tab-3"]').backgroundImage.match(/rgb\([^)]*\)/)?.[0],
          hidden: style('.tab[data-id="tab-2"]').backgroundImage,
        };
      });
      assert.deepEqual(look, { ...expected, hidden: 'none' }, theme);
      await page.close();
    }
  });

  test('narrow tabs drop their close buttons except the active one', async () => {
    const many = Array.from({ length: 16 }, (_, index) => ({ id: `tab-${index}`, title: `Session ${index}` }));
    const { page } = await openStrip({ snapshot: { tabs: many, selected: 'tab-3', fullscreen: false }, viewport: { width: 900, height: 41 } });
    const tabs = await page.$$eval('.tab', (elements) =>
      elements.map((tab) => ({
        width: tab.getBoundingClientRect().width,
        close: getComputedStyle(tab.querySelector('.tab-close')).display !== 'none',
      })),
    );
    assert.ok(tabs.every((tab, index) => (index === 3 ? tab.width >= 36 : tab.width < 72)));
    assert.deepEqual(tabs.map((tab) => tab.close), many.map((_, index) => index === 3));
    await page.hover('.tab[data-id="tab-5"]');
    assert.equal(await page.$eval('.tab[data-id="tab-5"] .tab-close', (close) => getComputedStyle(close).display), 'grid');
    await page.close();
  });
});
