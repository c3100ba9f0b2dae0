// The in-app web preview in Chromium: its history as the frame script
// reports it, hash-only changes, replacing and reloading documents, stop,
// frames without the script, the load time-out, address errors, parking and
// resuming. The previewed site is a real server of another origin.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { FRAME_SCRIPT, openTestPage, startPreviewFixture } from './fixtures.js';

/** @type {import('./fixtures.js').PreviewFixture} */
let fixture;
before(async () => {
  fixture = await startPreviewFixture();
});
after(() => fixture?.close());

/**
 * Opens a preview page on the test page.
 * @param {{path?: string, keepAlive?: boolean, loadTimeoutMs?: number}} [options]
 */
async function openPreview({ path, keepAlive = false, loadTimeoutMs } = {}) {
  const opened = await openTestPage(fixture);
  await opened.page.evaluate(
    ({ url, keepAlive, loadTimeoutMs }) => {
      window.__frameMessages = [];
      window.addEventListener('message', (event) => window.__frameMessages.push(event.data?.type));
      window.__closed = 0;
      window.__page = window.__preview.browserPage.createBrowserPage({
        url,
        keepAlive,
        timing: loadTimeoutMs ? { loadTimeoutMs } : {},
        onClose: () => (window.__closed += 1),
      });
    },
    { url: path === undefined ? undefined : fixture.siteUrl + path, keepAlive, loadTimeoutMs },
  );
  return opened;
}

const state = (page) =>
  page.evaluate(() => {
    const p = window.__page;
    const button = (action) => document.querySelector(`[data-browser-action="${action}"]`);
    const message = document.querySelector('.browser-message');
    return {
      history: p.history.map((url) => url.replace(/^http:\/\/127\.0\.0\.1:\d+/, '')),
      index: p.historyIndex,
      loading: p.loading,
      barShown: document.getElementById('internalBrowserPage').classList.contains('is-loading'),
      stopped: p.stopped,
      back: !button('back').disabled,
      forward: !button('forward').disabled,
      error: message.hidden ? null : message.textContent,
    };
  });

/** Waits until the page is done loading (reports included). */
const settled = (page) =>
  page.waitForFunction(() => !window.__page.loading && window.__page.pendingStep === 0, null, { timeout: 10000 });
const siteFrame = (page) => page.frames().find((frame) => frame.url().startsWith(fixture.siteUrl));

describe('history', () => {
  test('pushState three times and back twice leaves the second entry shown', async () => {
    const { page, close } = await openPreview({ path: '/spa' });
    await settled(page);
    for (const step of ['a', 'b', 'c']) {
      await siteFrame(page).evaluate((step) => history.pushState({}, '', `/spa/${step}`), step);
    }
    await page.waitForFunction(() => window.__page.history.length === 4);
    await page.click('[data-browser-action="back"]');
    await settled(page);
    await page.click('[data-browser-action="back"]');
    await settled(page);
    const after = await state(page);
    assert.deepEqual(after.history, ['/spa', '/spa/a', '/spa/b', '/spa/c']);
    assert.equal(after.index, 1);
    assert.equal(after.forward, true);
    assert.equal(after.back, true);
    assert.equal(await page.inputValue('.browser-address'), `${fixture.siteUrl}/spa/a`);
    await close();
  });

  test('a change of the hash alone keeps the frame token', async () => {
    const { page, close } = await openPreview({ path: '/spa' });
    await settled(page);
    const before = await page.evaluate(() => [window.__page.frameToken, window.__page.documentId]);
    await page.evaluate((url) => window.__page.setUrl(url), `${fixture.siteUrl}/spa#details`);
    await settled(page);
    assert.deepEqual(await page.evaluate(() => [window.__page.frameToken, window.__page.documentId]), before);
    assert.deepEqual((await state(page)).history, ['/spa', '/spa#details']);
    await close();
  });

  test('a document that replaces the previous one replaces its entry', async () => {
    const { page, close } = await openPreview({ path: '/replace' });
    await page.waitForFunction(() => window.__page.currentUrl.endsWith('/second'), null, { timeout: 10000 });
    await settled(page);
    assert.deepEqual((await state(page)).history, ['/second']);
    const documentId = await page.evaluate(() => window.__page.documentId);
    await page.click('[data-browser-action="reload"]');
    await page.waitForFunction((id) => window.__page.documentId !== id, documentId);
    await settled(page);
    assert.deepEqual((await state(page)).history, ['/second'], 'a reload replaces too');
    await close();
  });

  test('a link followed inside the frame adds an entry', async () => {
    const { page, close } = await openPreview({ path: '/' });
    await settled(page);
    await page.frameLocator('.browser-frame').locator('a').click();
    await page.waitForFunction(() => window.__page.currentUrl.endsWith('/second'));
    await settled(page);
    const after = await state(page);
    assert.deepEqual(after.history, ['/', '/second']);
    assert.equal(after.back, true);
    await page.click('[data-browser-action="back"]');
    await page.waitForFunction(() => window.__page.historyIndex === 0 && window.__page.currentUrl.endsWith('/'));
    await close();
  });

  test('a report that names another document is ignored', async () => {
    const { page, close } = await openPreview({ path: '/spa' });
    await settled(page);
    const token = await page.evaluate(() => window.__page.frameToken);
    await siteFrame(page).evaluate((token) => {
      parent.postMessage(
        { type: 'cadra-browser-state', token, mode: 'push', url: location.origin + '/elsewhere', title: '', documentId: 'other', readyState: 'complete' },
        '*',
      );
    }, token);
    await page.waitForTimeout(100);
    assert.deepEqual((await state(page)).history, ['/spa']);
    await close();
  });
});

describe('loading', () => {
  test('stop ends the loading for good until the next navigation', async () => {
    const { page, close } = await openPreview({ path: '/slow' });
    await page.waitForFunction(() => window.__page.frameReporting || window.__page.documentId !== null);
    await page.click('[data-browser-action="stop"]');
    let now = await state(page);
    assert.equal(now.loading, false);
    assert.equal(now.barShown, false);
    assert.equal(now.stopped, true);
    await siteFrame(page)
      ?.evaluate(() => dispatchEvent(new Event('pageshow')))
      .catch(() => {});
    await page.waitForTimeout(150);
    assert.equal((await state(page)).loading, false, 'later reports do not bring loading back');
    await page.evaluate((url) => window.__page.setUrl(url), `${fixture.siteUrl}/second`);
    now = await state(page);
    assert.equal(now.stopped, false);
    assert.equal(now.loading, true);
    await settled(page);
    await close();
  });

  test('a frame without the frame script ends loading at its load event', async () => {
    const { page, close } = await openPreview({ path: '/bare' });
    await settled(page);
    // The bar fills up before it goes.
    await page.waitForSelector('#internalBrowserPage:not(.is-loading)');
    const now = await state(page);
    assert.deepEqual(now.history, ['/bare']);
    assert.equal(now.barShown, false);
    assert.equal(await page.evaluate(() => window.__page.frameReporting), false);
    await close();
  });

  test('a page that loads too long shows the time-out', async () => {
    const { page, close } = await openPreview({ path: '/slow', loadTimeoutMs: 400 });
    await page.waitForFunction(() => !document.querySelector('.browser-message').hidden, null, { timeout: 5000 });
    const now = await state(page);
    assert.equal(now.error, 'Error: The page is taking too long to load. Try reloading.');
    assert.equal(now.loading, false);
    assert.equal(await page.getAttribute('[data-browser-action="reload"]', 'aria-label'), 'Reload');
    await close();
  });

  test('addresses the page refuses are shown as errors', async () => {
    const { page, close } = await openPreview({ path: '/' });
    await settled(page);
    for (const [text, error] of [
      ['ftp://example.com/file', 'Error: Enter an HTTP or HTTPS address.'],
      ['http://user:pw@example.com/', 'Error: Enter an HTTP or HTTPS address.'],
      ['http://[::1', 'Error: Enter a valid HTTP or HTTPS address.'],
    ]) {
      await page.fill('.browser-address', text);
      await page.press('.browser-address', 'Enter');
      await page.waitForFunction(() => !document.querySelector('.browser-message').hidden);
      assert.equal((await state(page)).error, error, text);
    }
    await page.fill('.browser-address', 'second');
    await page.press('.browser-address', 'Enter');
    await page.waitForFunction(() => window.__page.currentUrl.endsWith('/second'));
    assert.equal((await state(page)).error, null);
    await close();
  });
});

describe('life of the page', () => {
  test('a parked page resumes on the same document without reloading', async () => {
    const { page, close } = await openPreview({ path: '/', keepAlive: true });
    await settled(page);
    await siteFrame(page).evaluate(() => (window.marker = 'still here'));
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => [window.__page.parked, window.__closed].join()), 'true,1');
    assert.equal(await page.$eval('#internalBrowserPage', (element) => element.hidden), true);
    assert.equal(await page.evaluate(() => window.__page.resume()), true);
    assert.equal(await siteFrame(page).evaluate(() => window.marker), 'still here');
    assert.equal(await page.evaluate(() => window.__page.resume()), false, 'only a parked page resumes');
    await close();
  });

  test('a new page destroys the previous one', async () => {
    const { page, close } = await openPreview({ path: '/' });
    await page.evaluate(() => {
      window.__first = window.__page;
      window.__page = window.__preview.browserPage.createBrowserPage({});
    });
    assert.equal(await page.evaluate(() => window.__first.destroyed), true);
    assert.equal(await page.$$eval('#internalBrowserPage', (list) => list.length), 1);
    await close();
  });

  test('the frame script does nothing at the top and nothing twice', async () => {
    const { page, close } = await openPreview({ path: '/' });
    await settled(page);
    await page.evaluate((script) => (0, eval)(script), FRAME_SCRIPT);
    assert.equal(await page.evaluate(() => window.__cadraBrowserFrame), undefined);
    const count = () => page.evaluate(() => window.__frameMessages.filter((type) => type === 'cadra-browser-available').length);
    const before = await count();
    await siteFrame(page).evaluate((script) => (0, eval)(script), FRAME_SCRIPT);
    await page.waitForTimeout(50);
    assert.equal(await count(), before);
    await close();
  });
});
