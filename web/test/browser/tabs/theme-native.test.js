// The page telling the native host its appearance, on the tab strip page as
// built into dist/ (every page loads the same base module).
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { FAKE_HOST_SCRIPT, distDir, launchBrowser, serveStatic } from '../../support/browser.js';

const DARK = { mode: 'dark', preference: 'dark', canvas: '#0d1117', surface: '#161b22', strip: '#010409' };
const LIGHT = { mode: 'light', preference: 'light', canvas: '#ffffff', surface: '#f6f8fa', strip: '#d8dee4' };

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
 * Opens the strip page. By default the fake desktop host answers every
 * appearance with null; `setup` runs after it and before the page.
 */
async function openPage({ host = true, setup = '', colorScheme } = {}) {
  const context = await browser.newContext(colorScheme ? { colorScheme } : {});
  const page = await context.newPage();
  const log = { warnings: [], requests: [] };
  page.on('console', (message) => {
    if (message.type() === 'warning') log.warnings.push(message.text());
  });
  page.on('request', (request) => log.requests.push(new URL(request.url()).pathname));
  if (host) {
    await page.addInitScript(FAKE_HOST_SCRIPT);
    await page.addInitScript(() => {
      window.__fakeHostHandlers.macos_tabs_state = () => ({ tabs: [], selected: '', fullscreen: false });
      window.__fakeHostHandlers.appearance_set = () => null;
    });
  }
  if (setup) await page.addInitScript(setup);
  await page.goto(`${server.url}/tabs.html`);
  return { page, log, close: () => context.close() };
}

/** The appearances the page sent, as JSON text so the key order counts. */
function sentAppearances(page) {
  return page.evaluate(() =>
    window.__fakeHostCalls.filter((call) => call.command === 'appearance_set').map((call) => JSON.stringify(call.args)),
  );
}

const asSent = (appearance) => JSON.stringify({ appearance });

async function waitForSends(page, count) {
  await page.waitForFunction(
    (n) => window.__fakeHostCalls.filter((call) => call.command === 'appearance_set').length >= n,
    count,
  );
  // Give a wrongly queued extra send the chance to show up.
  await page.waitForTimeout(50);
}

describe('native appearance on the desktop', () => {
  test('a dark page sends its appearance once at start', async () => {
    const { page, log, close } = await openPage();
    await waitForSends(page, 1);
    assert.deepEqual(await sentAppearances(page), [asSent(DARK)]);
    assert.deepEqual(log.warnings, []);
    await close();
  });

  test('a theme from the native side is applied and not sent back', async () => {
    const { page, close } = await openPage();
    await waitForSends(page, 1);
    await page.evaluate(() => window.__fakeHostEmit('cadra-theme', 'light'));
    const state = await page.evaluate(() => [document.documentElement.dataset.theme, localStorage.getItem('cadra-theme')]);
    assert.deepEqual(state, ['light', 'light']);
    await page.waitForTimeout(50);
    assert.deepEqual(await sentAppearances(page), [asSent(DARK)]);

    // The page's own choice goes out again.
    await page.evaluate(() => window.cadraTheme.set('dark'));
    await waitForSends(page, 2);
    assert.deepEqual(await sentAppearances(page), [asSent(DARK), asSent(DARK)]);
    await close();
  });

  test('a theme set in one page reaches the host from that page only', async () => {
    const { page, close } = await openPage();
    await waitForSends(page, 1);
    await page.evaluate(() => window.cadraTheme.set('light'));
    await waitForSends(page, 2);
    assert.deepEqual(await sentAppearances(page), [asSent(DARK), asSent(LIGHT)]);
    await close();
  });

  test('quick changes reach the host in order, one after the other', async () => {
    const { page, close } = await openPage({
      setup: `window.__answers = [];
        window.__fakeHostHandlers.appearance_set = () => new Promise((resolve) => window.__answers.push(resolve));`,
    });
    await waitForSends(page, 1);
    await page.evaluate(() => {
      window.cadraTheme.set('light');
      window.cadraTheme.set('dark');
    });
    await page.waitForTimeout(50);
    assert.equal((await sentAppearances(page)).length, 1);
    for (let answered = 0; answered < 2; answered += 1) {
      await page.evaluate((index) => window.__answers[index](null), answered);
      await waitForSends(page, answered + 2);
    }
    assert.deepEqual(await sentAppearances(page), [asSent(DARK), asSent(LIGHT), asSent(DARK)]);
    await close();
  });

  test('a refused appearance is logged and later changes still go out', async () => {
    const { page, log, close } = await openPage({
      setup: `window.__fakeHostHandlers.appearance_set = (args) => {
        if (args.appearance.mode === 'dark') throw 'Invalid appearance';
        return null;
      };`,
    });
    await waitForSends(page, 1);
    await page.evaluate(() => window.cadraTheme.set('light'));
    await waitForSends(page, 2);
    assert.deepEqual(await sentAppearances(page), [asSent(DARK), asSent(LIGHT)]);
    assert.deepEqual(log.warnings, ['Could not apply native appearance Invalid appearance']);
    await close();
  });

  test('with the system preference the resolved mode follows the system', async () => {
    const { page, close } = await openPage({ colorScheme: 'light', setup: `localStorage.setItem('cadra-theme', 'system');` });
    await waitForSends(page, 1);
    await page.emulateMedia({ colorScheme: 'dark' });
    await waitForSends(page, 2);
    assert.deepEqual(await sentAppearances(page), [
      asSent({ ...LIGHT, preference: 'system' }),
      asSent({ ...DARK, preference: 'system' }),
    ]);
    await close();
  });

  test('a host shell may ask for the appearance again', async () => {
    const { page, close } = await openPage();
    await waitForSends(page, 1);
    await page.evaluate(() => window.dispatchEvent(new Event('cadra-native-appearance-ready')));
    await waitForSends(page, 2);
    assert.deepEqual(await sentAppearances(page), [asSent(DARK), asSent(DARK)]);
    await close();
  });

  test('a listener that cannot be registered is reported once', async () => {
    const { page, log, close } = await openPage({
      setup: `{
        const listen = window.__CADRA_HOST__.listen;
        window.__CADRA_HOST__.listen = (event, handler) =>
          event === 'cadra-theme' ? Promise.reject('listen refused') : listen(event, handler);
      }`,
    });
    await page.waitForFunction(() => document.readyState === 'complete');
    await page.waitForTimeout(100);
    assert.deepEqual(log.warnings, ['Could not synchronize native appearance listen refused']);
    assert.deepEqual(await sentAppearances(page), []);
    await close();
  });

  test('a plain browser loads nothing for the native appearance', async () => {
    const { page, log, close } = await openPage({ host: false });
    await page.waitForFunction(() => document.readyState === 'complete');
    await page.waitForTimeout(50);
    assert.equal(log.requests.some((path) => path.includes('theme-native')), false);
    assert.equal(log.warnings.some((text) => text.includes('native appearance')), false);
    await close();
  });
});

describe('native appearance in mobile and HarmonyOS shells', () => {
  test('the Android shell takes the appearance as text, ahead of the iOS shell', async () => {
    const { page, close } = await openPage({
      setup: `window.__android = []; window.__ios = [];
        window.CadraAndroid = { setTheme: (text) => window.__android.push(text) };
        window.webkit = { messageHandlers: { cadraAppearance: { postMessage: (value) => window.__ios.push(value) } } };`,
    });
    await page.waitForFunction(() => window.__android.length === 1);
    await page.evaluate(() => window.cadraTheme.set('light'));
    await page.waitForFunction(() => window.__android.length === 2);
    assert.deepEqual(await page.evaluate(() => window.__android), [JSON.stringify(DARK), JSON.stringify(LIGHT)]);
    assert.deepEqual(await page.evaluate(() => window.__ios), []);
    assert.deepEqual(await sentAppearances(page), []);
    await close();
  });

  test('the iOS shell takes the appearance as an object', async () => {
    const { page, close } = await openPage({
      setup: `window.__ios = [];
        window.webkit = { messageHandlers: { cadraAppearance: { postMessage: (value) => window.__ios.push(value) } } };`,
    });
    await page.waitForFunction(() => window.__ios.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__ios), [DARK]);
    assert.deepEqual(await sentAppearances(page), []);
    await close();
  });

  test('a mobile page without a shell bridge sends and logs nothing', async () => {
    const { page, log, close } = await openPage({
      setup: `new MutationObserver((_, observer) => {
        if (!document.documentElement) return;
        document.documentElement.classList.add('native-mobile');
        observer.disconnect();
      }).observe(document, { childList: true });`,
    });
    await page.waitForFunction(() => document.readyState === 'complete');
    await page.evaluate(() => window.cadraTheme.set('light'));
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains('native-mobile')), true);
    assert.deepEqual(await sentAppearances(page), []);
    assert.deepEqual(log.warnings, []);
    await close();
  });

  test('the HarmonyOS shell gets every change through its bridge and nothing comes back', async () => {
    const { page, log, close } = await openPage({
      host: false,
      setup: `window.__harmony = [];
        window.harmonyBridge = {
          setTheme(text) {
            window.__harmony.push(text);
            if (window.__harmony.length === 2) throw new Error('bridge busy');
          },
        };`,
    });
    await page.waitForFunction(() => window.__harmony.length === 1);
    await page.evaluate(() => window.cadraTheme.set('light'));
    await page.evaluate(() => window.cadraTheme.set('dark'));
    assert.deepEqual(await page.evaluate(() => window.__harmony), [
      JSON.stringify(DARK),
      JSON.stringify(LIGHT),
      JSON.stringify(DARK),
    ]);
    const appearanceWarnings = log.warnings.filter((text) => text.includes('native appearance'));
    assert.equal(appearanceWarnings.length, 1);
    assert.match(appearanceWarnings[0], /^Could not apply native appearance Error: bridge busy/);
    await close();
  });
});
