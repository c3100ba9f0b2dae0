// The page side of desktop tabs and the macOS app zoom, loaded as source
// modules into a blank page of a real Chromium with a fake desktop host.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { FAKE_HOST_SCRIPT, launchBrowser, repoRoot, serveStatic } from '../../support/browser.js';

let browser;
let server;

before(async () => {
  server = await serveStatic(join(repoRoot, 'web'), {
    '/blank.html': (_, res) => {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><html><head><title>blank</title></head><body><div class="xterm"><textarea></textarea></div></body></html>');
    },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

/**
 * A blank page with the base modules loaded as `window.tabs` and `window.zoom`.
 * @param {{platform?: string|null, setup?: string, context?: import('playwright-core').BrowserContext}} [options]
 *   platform null leaves the host out (a plain browser)
 */
async function openPage({ platform = 'linux', setup = '', context } = {}) {
  const page = context ? await context.newPage() : await browser.newPage();
  const warnings = [];
  page.on('console', (message) => {
    if (message.type() === 'warning') warnings.push(message.text());
  });
  if (platform) {
    await page.addInitScript(FAKE_HOST_SCRIPT);
    await page.addInitScript((platform) => {
      window.__CADRA_HOST__.platform = platform;
      for (const command of [
        'macos_tabs_set_title',
        'macos_tabs_set_session',
        'macos_tabs_open_session',
        'macos_tabs_new',
        'macos_tabs_step',
        'macos_set_zoom',
      ]) {
        window.__fakeHostHandlers[command] = () => null;
      }
    }, platform);
  }
  if (setup) await page.addInitScript(setup);
  await page.goto(`${server.url}/blank.html`);
  await page.evaluate(async () => {
    window.hosts = await import('/js/base/desktop-host.js');
    window.tabs = await import('/js/base/desktop-tabs.js');
    window.state = (await import('/js/base/shared-state.js')).sharedState;
    window.zoom = await import('/js/base/app-zoom.js');
  });
  return { page, warnings };
}

function calls(page, prefix = '') {
  return page.evaluate(
    (prefix) =>
      (window.__fakeHostCalls ?? [])
        .filter((call) => call.command.startsWith(prefix))
        .map((call) => ({ command: call.command, args: call.args })),
    prefix,
  );
}

/** Lets the page's pending promise chains run out. */
const settle = (page) => page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 20)));

describe('desktop hosts', () => {
  test('the Linux and Windows apps take the Ctrl branch, the macOS app its own', async () => {
    const cases = [
      ['linux', '', { mac: false, windows: true, tabs: true }],
      ['windows', '', { mac: false, windows: true, tabs: true }],
      ['macos', '', { mac: true, windows: false, tabs: true }],
      ['macos', `Object.defineProperty(navigator, 'maxTouchPoints', { get: () => 5 });`, { mac: false, windows: false, tabs: false }],
      ['android', '', { mac: false, windows: false, tabs: false }],
      [null, '', { mac: false, windows: false, tabs: false }],
    ];
    for (const [platform, setup, expected] of cases) {
      const { page } = await openPage({ platform, setup });
      const seen = await page.evaluate(() => ({
        mac: window.hosts.isMacAppHost(window),
        windows: window.hosts.isWindowsAppHost(window),
        tabs: window.hosts.isDesktopTabsHost(window),
      }));
      assert.deepEqual(seen, expected, `platform ${platform} ${setup}`);
      await page.close();
    }
  });
});

describe('tab title, session and alerts', () => {
  test('an unchanged title is sent once, and again after a failed send', async () => {
    const { page } = await openPage({
      setup: `window.__failTitles = 1;
        window.__fakeHostHandlers.macos_tabs_set_title = () => (window.__failTitles-- > 0 ? Promise.reject('no') : null);`,
    });
    await page.evaluate(() => {
      window.tabs.setTabTitle('Fix the login loop');
      window.tabs.setTabTitle('Fix the login loop');
    });
    await settle(page);
    await page.evaluate(() => {
      window.tabs.setTabTitle('Fix the login loop');
      window.tabs.setTabTitle('Fix the login loop');
      window.tabs.setTabTitle('Settings');
      window.tabs.setTabTitle('Settings');
    });
    await settle(page);
    assert.deepEqual(
      (await calls(page)).map((call) => call.args.title),
      ['Fix the login loop', 'Fix the login loop', 'Settings'],
    );
    await page.close();
  });

  test('a failure of an older title does not make the newer one resend', async () => {
    const { page } = await openPage({
      setup: `window.__fakeHostHandlers.macos_tabs_set_title = ({ title }) =>
        title === 'Old' ? new Promise((_, reject) => { window.__failOld = () => reject('no'); }) : null;`,
    });
    await page.evaluate(() => {
      window.tabs.setTabTitle('Old');
      window.tabs.setTabTitle('New');
    });
    await settle(page);
    await page.evaluate(() => window.__failOld());
    await settle(page);
    await page.evaluate(() => window.tabs.setTabTitle('New'));
    await settle(page);
    assert.deepEqual((await calls(page)).map((call) => call.args.title), ['Old', 'New']);
    await page.close();
  });

  test('sessions and alerts go to the tabs', async () => {
    const { page } = await openPage({
      setup: `window.__fakeHostHandlers.macos_tabs_open_session = () => Promise.reject('This window has no tabs');`,
    });
    const answers = await page.evaluate(() => {
      window.tabs.setTabSession('claude:abc');
      window.tabs.setTabSession(null);
      return [
        window.tabs.openSessionInTab({ sessionId: 'claude:child', rootSessionId: 'claude:root', device: 'mac' }),
        window.tabs.openSessionInTab({ sessionId: 'codex:1', rootSessionId: '' }),
      ];
    });
    await settle(page);
    assert.deepEqual(answers, [true, true]);
    assert.deepEqual(await calls(page), [
      { command: 'macos_tabs_set_session', args: { session: 'claude:abc' } },
      { command: 'macos_tabs_set_session', args: { session: '' } },
      {
        command: 'macos_tabs_open_session',
        args: { session: 'claude:root', target: { sessionId: 'claude:child', rootSessionId: 'claude:root', device: 'mac' } },
      },
      { command: 'macos_tabs_open_session', args: { session: 'codex:1', target: { sessionId: 'codex:1', rootSessionId: '' } } },
    ]);
    await page.close();
  });

  test('outside the desktop app nothing is sent and alerts stay with the page', async () => {
    for (const platform of [null, 'android']) {
      const { page } = await openPage({ platform });
      const answer = await page.evaluate(async () => {
        window.tabs.setTabTitle('Cadra');
        window.tabs.setTabSession('claude:abc');
        await window.tabs.initDesktopTabs(window);
        return window.tabs.openSessionInTab({ sessionId: 'claude:abc' });
      });
      await settle(page);
      assert.equal(answer, false);
      assert.deepEqual(await calls(page), []);
      await page.close();
    }
  });
});

describe('desktop tabs start-up', () => {
  test('clears the tab session and opens handed-over alerts except the followed session', async () => {
    const { page } = await openPage();
    await page.evaluate(async () => {
      window.opened = [];
      window.openNotificationSession = (alert) => {
        window.opened.push(alert.sessionId);
        return Promise.reject(new Error('shown as a toast by the page'));
      };
      window.state.wsSessionId = 'claude:live';
      await window.tabs.initDesktopTabs(window);
      window.__fakeHostEmit('macos-tabs-notify', { sessionId: 'claude:other', projectHash: 'p1' });
      window.__fakeHostEmit('macos-tabs-notify', { sessionId: 'claude:live' });
      window.__fakeHostEmit('macos-tabs-notify', null);
    });
    await settle(page);
    assert.deepEqual(await page.evaluate(() => window.opened), ['claude:other']);
    assert.deepEqual(await calls(page), [{ command: 'macos_tabs_set_session', args: { session: '' } }]);
    await page.close();
  });

  test('a page without openNotificationSession ignores handed-over alerts', async () => {
    const { page } = await openPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.evaluate(async () => {
      await window.tabs.initDesktopTabs(window);
      window.__fakeHostEmit('macos-tabs-notify', { sessionId: 'claude:other' });
    });
    await settle(page);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('installs the shortcuts, leaving letters and digits to the terminal', async () => {
    const { page } = await openPage();
    await page.evaluate(async () => {
      window.keysSeen = [];
      window.addEventListener('keydown', (event) => {
        if (event.key.length === 1 || event.key === 'Tab') window.keysSeen.push(event.key);
      });
      await window.tabs.initDesktopTabs(window);
    });
    await page.keyboard.press('Control+KeyT');
    await page.focus('.xterm textarea');
    await page.keyboard.press('Control+KeyT');
    await page.keyboard.press('Control+Digit1');
    await page.keyboard.press('Control+Tab');
    await settle(page);
    assert.deepEqual(
      (await calls(page)).map((call) => [call.command, call.args]),
      [
        ['macos_tabs_set_session', { session: '' }],
        ['macos_tabs_new', {}],
        ['macos_tabs_step', { delta: 1 }],
      ],
    );
    assert.deepEqual(await page.evaluate(() => window.keysSeen), ['t', '1']);
    await page.close();
  });

  test('a physical T on a Cyrillic layout opens a tab', async () => {
    const { page } = await openPage();
    await page.evaluate(async () => {
      await window.tabs.initDesktopTabs(window);
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'е', code: 'KeyT', ctrlKey: true, bubbles: true }));
    });
    await settle(page);
    assert.deepEqual((await calls(page, 'macos_tabs_new')).length, 1);
    await page.close();
  });
});

describe('app zoom', () => {
  /** Records every zoom announcement as `window.announced`. */
  const RECORD_ANNOUNCEMENTS = `window.announced = [];
    addEventListener('cadra-macos-zoom-change', (event) => window.announced.push(event.detail.scale));`;

  test('the Ctrl-based app has no app zoom', async () => {
    const { page } = await openPage({ platform: 'linux' });
    const answer = await page.evaluate(() => window.zoom.appZoom(window));
    await page.keyboard.press('Control+Equal');
    await page.keyboard.press('Meta+Equal');
    await settle(page);
    assert.equal(answer, null);
    assert.deepEqual(await calls(page, 'macos_set_zoom'), []);
    assert.equal(await page.evaluate(() => localStorage.getItem('cadra-macos-zoom')), null);
    await page.close();
  });

  test('the macOS app applies the stored zoom without storing it and keeps one zoom per page', async () => {
    const { page } = await openPage({ platform: 'macos', setup: `localStorage.setItem('cadra-macos-zoom', '1.3'); ${RECORD_ANNOUNCEMENTS}` });
    const state = await page.evaluate(async () => {
      const zoom = window.zoom.appZoom(window);
      await zoom.settled();
      return {
        same: window.zoom.appZoom(window) === zoom,
        rootClass: document.documentElement.classList.contains('macos-page-zoom'),
        scale: zoom.scale(),
        text: zoom.get(),
        levels: zoom.levels.map((level) => level.id),
        stored: localStorage.getItem('cadra-macos-zoom'),
      };
    });
    assert.deepEqual(state, {
      same: true,
      rootClass: true,
      scale: 1.25,
      text: '1.25',
      levels: ['0.75', '0.8', '0.9', '1', '1.1', '1.25', '1.5', '1.75', '2'],
      stored: '1.3',
    });
    assert.deepEqual(await calls(page, 'macos_set_zoom'), [{ command: 'macos_set_zoom', args: { scale: 1.25 } }]);
    assert.deepEqual(await page.evaluate(() => window.announced), [1.25]);
    await page.close();
  });

  test('zoom keys step through the levels and stay at the ends', async () => {
    const { page } = await openPage({ platform: 'macos', setup: `localStorage.setItem('cadra-macos-zoom', '1.75'); ${RECORD_ANNOUNCEMENTS}` });
    await page.evaluate(() => window.zoom.appZoom(window).settled());
    await page.keyboard.press('Meta+Equal');
    await page.keyboard.press('Meta+Equal');
    await page.keyboard.press('Control+Meta+Equal');
    await page.keyboard.press('Meta+Shift+Minus');
    await page.keyboard.press('Meta+Minus');
    await page.keyboard.press('Meta+Digit0');
    await page.evaluate(() => window.zoom.appZoom(window).settled());
    const scales = (await calls(page, 'macos_set_zoom')).map((call) => call.args.scale);
    assert.deepEqual(scales, [1.75, 2, 2, 1.75, 1]);
    assert.equal(await page.evaluate(() => localStorage.getItem('cadra-macos-zoom')), '1');
    await page.close();
  });

  test('a refused zoom returns to the last applied scale', async () => {
    const { page, warnings } = await openPage({
      platform: 'macos',
      setup: `window.__fakeHostHandlers.macos_set_zoom = ({ scale }) => (scale === 1.5 ? Promise.reject('Zoom is unavailable') : null);
        ${RECORD_ANNOUNCEMENTS}`,
    });
    const state = await page.evaluate(async () => {
      const zoom = window.zoom.appZoom(window);
      zoom.set(1.25);
      await zoom.set(1.5);
      return { scale: zoom.scale(), stored: localStorage.getItem('cadra-macos-zoom') };
    });
    assert.deepEqual(state, { scale: 1.25, stored: '1.25' });
    assert.deepEqual(await page.evaluate(() => window.announced), [1, 1.25, 1.5, 1.25]);
    assert.deepEqual(warnings, ['Cadra could not change zoom Zoom is unavailable']);
    await page.close();
  });

  test('follows the zoom of other pages and a cleared storage without storing', async () => {
    const context = await browser.newContext();
    const { page } = await openPage({ platform: 'macos', context });
    const { page: other } = await openPage({ platform: 'macos', context });
    await page.evaluate(() => window.zoom.appZoom(window).settled());

    await other.evaluate(() => localStorage.setItem('cadra-macos-zoom', '1.5'));
    await page.waitForFunction(() => window.zoom.appZoom(window).scale() === 1.5);
    await other.evaluate(() => {
      localStorage.setItem('unrelated', 'x');
      localStorage.clear();
    });
    await page.waitForFunction(() => window.zoom.appZoom(window).scale() === 1);
    await page.evaluate(() => window.zoom.appZoom(window).settled());
    assert.deepEqual((await calls(page, 'macos_set_zoom')).map((call) => call.args.scale), [1, 1.5, 1]);
    assert.equal(await page.evaluate(() => localStorage.getItem('cadra-macos-zoom')), null);
    await context.close();
  });

  test('a disposed zoom sends nothing more', async () => {
    const { page } = await openPage({ platform: 'macos' });
    await page.evaluate(async () => {
      const zoom = window.zoom.createAppZoom(window, (command, args) => window.__CADRA_HOST__.invoke(command, args));
      await zoom.settled();
      zoom.dispose();
      zoom.changeZoom('in');
      localStorage.setItem('cadra-macos-zoom', '2');
      await zoom.settled();
    });
    await page.keyboard.press('Meta+Equal');
    await settle(page);
    assert.deepEqual((await calls(page, 'macos_set_zoom')).map((call) => call.args.scale), [1]);
    await page.close();
  });
});
