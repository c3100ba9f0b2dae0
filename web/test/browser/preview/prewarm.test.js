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

/** Holds every preview start until the test lets it go with `window.__releaseStarts(answer)`. */
function holdStarts(page) {
  return page.evaluate(() => {
    const held = [];
    window.__previewStart = (args) =>
      new Promise((resolve, reject) => held.push({ args, resolve, reject }));
    window.__heldStarts = () => held.length;
    window.__releaseStarts = (failure) => {
      for (const { args, resolve, reject } of held.splice(0)) {
        if (failure) reject(failure);
        else resolve('http://127.0.0.1:' + args.preferredPort);
      }
      window.__previewStart = (args) => 'http://127.0.0.1:' + (args.preferredPort + 1);
    };
  });
}

// The user opens the link while the background attempt is still starting:
// the attempt they join must end as theirs, not as a background one.
test('a prewarm the user claims while it is still starting ends listed and stored', async () => {
  const { page, close } = await openSessionPage();
  const address = `http://localhost:${fixture.sitePort}/second`;
  await holdStarts(page);
  const prewarming = prewarm(page, address, 'devbox');
  await page.waitForFunction(() => window.__heldStarts() === 1, null, { timeout: 15000 });
  await page.evaluate((address) => window.__preview.preview.openPreviewLink(address, 'devbox'), address);
  await page.evaluate(() => window.__releaseStarts());
  await prewarming;
  await page.waitForFunction(() => document.querySelector('.browser-address')?.value.endsWith('/second'), null, { timeout: 15000 });
  assert.deepEqual(await connections(page), [{ port: fixture.sitePort, listed: true, speculative: false, forwarding: true }]);
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('cadra-preview-ports') ?? '{}'));
  assert.deepEqual(stored[fixture.service.address], [{ device: 'devbox', url: address }]);
  assert.equal(await starts(page), 1);
  await close();
});

test('a claimed prewarm that finds its local port busy keeps its record for the choice', async () => {
  const { page, close } = await openSessionPage();
  const address = `http://localhost:${fixture.sitePort}/`;
  await holdStarts(page);
  const prewarming = prewarm(page, address, 'devbox');
  await page.waitForFunction(() => window.__heldStarts() === 1, null, { timeout: 15000 });
  await page.evaluate((address) => window.__preview.preview.openPreviewLink(address, 'devbox'), address);
  await page.evaluate(() => window.__releaseStarts('port-in-use:'));
  await prewarming;
  await page.waitForSelector('.confirm-box', { timeout: 15000 });
  await page.click('.confirm-box .modal-btn:text-is("New port")');
  await page.waitForFunction(() => window.__preview.connections.allConnections().some((c) => c.forwarding), null, { timeout: 15000 });
  assert.deepEqual(await connections(page), [{ port: fixture.sitePort, listed: true, speculative: false, forwarding: true }]);
  assert.deepEqual(
    await page.evaluate(() => window.__fakeHostCalls.filter((call) => call.command === 'preview_start').map((call) => call.args.mode)),
    ['strict', 'next'],
  );
  await close();
});
