// Forwarding a visible local link in the background: when it may start, how
// the user's open claims it without a new tunnel, and how it is cancelled.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openTestPage, startPreviewFixture } from './fixtures.js';

/** @type {import('./fixtures.js').PreviewFixture} */
let fixture;
before(async () => {
  fixture = await startPreviewFixture();
});
after(() => fixture?.close());

async function openSessionPage() {
  const opened = await openTestPage(fixture);
  await opened.page.evaluate(() => {
    const { sharedState } = window.__preview;
    sharedState.appState = { ...sharedState.appState, device: 'devbox', session: 'session-1' };
  });
  return opened;
}

const prewarm = (page, address, device) =>
  page.evaluate(([address, device]) => window.__preview.preview.prewarmPreviewLink(address, device), [address, device]);
const connections = (page) =>
  page.evaluate(() =>
    window.__preview.connections.allConnections().map((c) => ({ port: c.target.port, listed: c.listed, speculative: c.speculative, forwarding: c.forwarding })),
  );
const starts = (page) => page.evaluate(() => window.__fakeHostCalls.filter((call) => call.command === 'preview_start').length);

test('a prewarm waits for the computer on screen and a closed panel', async () => {
  const { page, close } = await openSessionPage();
  const address = `http://localhost:${fixture.sitePort}/`;
  await prewarm(page, address, 'laptop');
  await page.click('#preview-button');
  await prewarm(page, address, 'devbox');
  assert.deepEqual(await connections(page), []);
  assert.equal(await starts(page), 0);
  await close();
});

test('a prewarmed link that the user opens becomes listed without a new tunnel', async () => {
  const { page, close } = await openSessionPage();
  const address = `http://localhost:${fixture.sitePort}/second`;
  await prewarm(page, address, 'devbox');
  assert.deepEqual(await connections(page), [{ port: fixture.sitePort, listed: false, speculative: true, forwarding: true }]);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('cadra-preview-ports') ?? '{}'));
  assert.deepEqual(stored[fixture.service.address] ?? [], [], 'a prewarmed connection is not stored');
  await page.evaluate((address) => window.__preview.preview.openPreviewLink(address, 'devbox'), address);
  await page.waitForFunction(() => document.querySelector('.browser-address')?.value.endsWith('/second'), null, { timeout: 15000 });
  assert.deepEqual(await connections(page), [{ port: fixture.sitePort, listed: true, speculative: false, forwarding: true }]);
  assert.equal(await starts(page), 1);
  await close();
});

test('cancelling a prewarm stops its forwarding and forgets it', async () => {
  const { page, close } = await openSessionPage();
  await prewarm(page, `http://127.0.0.1:${fixture.sitePort}/`, 'devbox');
  await page.evaluate(() => window.__preview.preview.cancelPreviewPrewarm());
  assert.deepEqual(await connections(page), []);
  assert.equal(await page.evaluate(() => window.__fakeHostCalls.filter((call) => call.command === 'preview_stop').length), 1);
  await close();
});
