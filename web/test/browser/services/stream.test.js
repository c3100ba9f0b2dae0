// Stream channels from a real page: the page's own modules in Chromium, the
// development relay, and the Bridge stand-in, all on loopback.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startDevService } from '../../../../tools/dev-service/service.js';
import { launchBrowser } from '../../support/browser.js';
import { serveSource, signInPage } from './fixtures.js';

const FRAME_LIMIT = 65536;

let browser;
let site;
let service;
let page;
const warnings = [];

before(async () => {
  site = await serveSource();
  service = await startDevService({ port: 0, frameLimit: FRAME_LIMIT });
  browser = await launchBrowser();
  page = await browser.newPage();
  page.on('console', (message) => {
    if (message.type() === 'warning') warnings.push(message.text());
  });
  await page.goto(`${site.url}/blank.html`);
  // Records the workers the page starts, to tell that frames are opened in one.
  await page.evaluate(() => {
    const PageWorker = window.Worker;
    window.workerScripts = [];
    window.Worker = class extends PageWorker {
      constructor(url, options) {
        super(url, options);
        window.workerScripts.push(String(url));
      }
    };
  });
  await signInPage(page, service);
  await page.evaluate(async () => {
    const { openStream, relayFrameBytes } = await import('/js/api/stream.js');
    window.relayFrameBytes = relayFrameBytes;
    window.received = {};
    window.streams = {};
    window.open = (channel, id) => {
      window.received[id] = [];
      window.streams[id] = openStream('devbox', channel, id, (message) => window.received[id].push(message));
    };
    window.waitFor = (id, test, ms = 4000) =>
      new Promise((resolve, reject) => {
        const started = Date.now();
        const look = () => {
          const found = window.received[id].find((m) => new Function('m', `return ${test}`)(m));
          if (found) resolve(found);
          else if (Date.now() - started > ms) reject(new Error(`nothing matched ${test}`));
          else setTimeout(look, 20);
        };
        look();
      });
  });
});
after(async () => {
  await browser?.close();
  await service?.close();
  await site?.close();
});

const send = (id, message) => page.evaluate(([id, message]) => window.streams[id].send(message), [id, message]);
const waitFor = (id, test, ms) => page.evaluate(([id, test, ms]) => window.waitFor(id, test, ms), [id, test, ms]);
const received = (id) => page.evaluate((id) => window.received[id], id);

describe('stream channels in the page', () => {
  it('carry a message to the Bridge and its answer back', async () => {
    await page.evaluate(() => window.open('echo', 'round-trip'));
    await send('round-trip', { text: 'héllo 👋', list: [1, 2, 3] });
    assert.deepEqual(await waitFor('round-trip', 'm.text'), { text: 'héllo 👋', list: [1, 2, 3] });
    await page.evaluate(() => window.open('preview', 'b0a8d8b4-5f8e-4f61-9df2-1f1f3c7f9b01'));
    await send('b0a8d8b4-5f8e-4f61-9df2-1f1f3c7f9b01', { type: 'start', port: 9 });
    assert.deepEqual(await waitFor('b0a8d8b4-5f8e-4f61-9df2-1f1f3c7f9b01', 'm.type === "started"'), { type: 'started', endsAnswered: true });
    const buffered = await page.evaluate(() => window.streams['round-trip'].bufferedAmount);
    assert.equal(typeof buffered, 'number');
    assert.equal(await page.evaluate(() => window.relayFrameBytes()), FRAME_LIMIT);
  });

  it('hand on a large message and small ones behind it once each and in order while the relay repeats every frame', async () => {
    await page.evaluate(() => window.open('echo', 'repeated'));
    service.relay.faults = { delayMs: 0, duplicate: true };
    try {
      await page.evaluate(() => {
        // Long enough to be opened in the worker, while the small ones behind
        // it are opened on the main thread and are ready first.
        const noise = Array.from(crypto.getRandomValues(new Uint8Array(20000)), (b) => b.toString(16)).join('');
        window.streams.repeated.send({ n: 1, noise });
        for (let n = 2; n <= 5; n++) window.streams.repeated.send({ n });
      });
      await waitFor('repeated', 'm.n === 5');
      await page.waitForTimeout(200);
    } finally {
      service.relay.faults = { delayMs: 0, duplicate: false };
    }
    assert.deepEqual((await received('repeated')).map((m) => m.n), [1, 2, 3, 4, 5]);
    const scripts = await page.evaluate(() => window.workerScripts);
    assert.ok(scripts.some((url) => url.endsWith('/js/api/frame-opener-worker.js')), scripts.join('\n'));
  });

  it('drop a frame over the relay limit with a warning and go on with the next', async () => {
    await page.evaluate(() => window.open('echo', 'limit'));
    const forwarded = service.relay.stats.forwarded;
    // Random text does not compress, so the sealed frame stays over the limit.
    await page.evaluate(() => {
      const noise = Array.from(crypto.getRandomValues(new Uint8Array(60000)), (b) => b.toString(36)).join('');
      window.streams.limit.send({ n: 'big', noise });
      window.streams.limit.send({ n: 'small' });
    });
    await waitFor('limit', 'm.n === "small"');
    assert.deepEqual((await received('limit')).map((m) => m.n), ['small']);
    assert.equal(service.relay.stats.forwarded - forwarded, 2, 'only the small message and its echo crossed the relay');
    assert.ok(warnings.some((text) => /exceeds the relay limit of 65536 bytes/.test(text)), warnings.join('\n'));
  });

  it('lose a message when the computer stays offline for more than 5 s', async () => {
    await page.evaluate(() => window.open('echo', 'offline'));
    await send('offline', { n: 'first' });
    await waitFor('offline', 'm.n === "first"');
    await service.setComputerOnline('devbox', false);
    await page.waitForTimeout(200);
    await send('offline', { n: 'lost' });
    await page.waitForTimeout(5500);
    await service.setComputerOnline('devbox', true);
    await send('offline', { n: 'after' });
    await waitFor('offline', 'm.n === "after"', 6000);
    assert.deepEqual((await received('offline')).map((m) => m.n), ['first', 'after']);
  });

  it('stop handing messages over once closed', async () => {
    await page.evaluate(() => window.open('echo', 'closing'));
    await send('closing', { n: 1 });
    await waitFor('closing', 'm.n === 1');
    await page.evaluate(() => {
      window.streams.closing.send({ n: 2 });
      window.streams.closing.close();
    });
    await page.waitForTimeout(300);
    assert.deepEqual((await received('closing')).map((m) => m.n), [1]);
  });
});
