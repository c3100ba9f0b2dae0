// The download button and the download helpers in a real browser: the
// button's looks and timers, the browser's own download of links and
// generated files, and generated files handed to a fake desktop host.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { createServer as createViteServer } from 'vite';
import { FAKE_HOST_SCRIPT, launchBrowser, repoRoot } from '../../support/browser.js';

const TEST_PAGE = `<!doctype html>
<html><body><button id="download" type="button"></button>
<script type="module">
import * as downloads from '/js/api/downloads.js';
import * as button from '/js/download-button.js';
window.__downloads = downloads;
window.__button = button;
window.__ready = true;
</script></body></html>`;

let browser;
let server;

const ROUTES = {
  '/downloads-test.html': (req, res) => res.writeHead(200, { 'content-type': 'text/html' }).end(TEST_PAGE),
  '/files/hello.txt': (req, res) => res.writeHead(200, { 'content-type': 'text/plain' }).end('hello from the server'),
};

/** The page modules through Vite, which serves the style sheets they import as the build does. */
async function servePageModules() {
  const vite = await createViteServer({
    configFile: false,
    root: join(repoRoot, 'web'),
    logLevel: 'error',
    appType: 'custom',
    server: { middlewareMode: true, hmr: false, ws: false },
  });
  const http = createServer((req, res) => {
    const route = ROUTES[new URL(req.url, 'http://x').pathname];
    if (route) route(req, res);
    else vite.middlewares(req, res, () => res.writeHead(404).end('not found'));
  });
  await new Promise((resolve) => http.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${/** @type {import('node:net').AddressInfo} */ (http.address()).port}`,
    async close() {
      http.closeAllConnections();
      await new Promise((resolve) => http.close(resolve));
      await vite.close();
    },
  };
}

before(async () => {
  server = await servePageModules();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

const CLOCK_START = new Date('2026-01-05T09:00:00Z').getTime();

/**
 * Opens the test page with a paused fake clock, so timers fire only when a
 * test moves the clock on; `desktop` installs the fake host.
 */
async function openPage({ desktop = false, userAgent } = {}) {
  const context = await browser.newContext({ acceptDownloads: true, ...(userAgent ? { userAgent } : {}) });
  const page = await context.newPage();
  await page.clock.install({ time: CLOCK_START });
  if (desktop) await page.addInitScript(FAKE_HOST_SCRIPT);
  await page.goto(`${server.url}/downloads-test.html`);
  await page.waitForFunction(() => window.__ready);
  await page.clock.pauseAt(CLOCK_START + 60_000);
  return { page, close: () => context.close() };
}

/** The button's look, as the user and assistive technology see it. */
function buttonLook(page) {
  return page.evaluate(() => {
    const button = document.getElementById('download');
    const spinner = button.querySelector('.file-download-spinner');
    const pie = button.querySelector('.staged-progress-pie');
    return {
      icon: button.querySelector('svg path')?.getAttribute('d'),
      disabled: button.disabled,
      classes: [...button.classList].sort().join(' '),
      ariaBusy: button.getAttribute('aria-busy'),
      spinner: spinner && {
        role: spinner.getAttribute('role'),
        label: spinner.getAttribute('aria-label'),
        now: spinner.getAttribute('aria-valuenow'),
        hasProgress: spinner.classList.contains('has-progress'),
        dashOffset: pie.getAttribute('stroke-dashoffset'),
      },
    };
  });
}

/** What the button's own style sheet does: lay the spinner over the icon and turn its ring. */
function spinnerStyle(page) {
  return page.evaluate(() => {
    const spinner = document.querySelector('.file-download-spinner');
    return {
      position: getComputedStyle(spinner).position,
      ring: getComputedStyle(spinner.querySelector('.staged-progress-ring')).animationName,
    };
  });
}

const setState = (page, state, progress) =>
  page.evaluate(([s, p]) => window.__button.setDownloadButtonState(document.getElementById('download'), s ?? undefined, p ?? undefined), [state, progress]);

const DOWNLOAD_ICON = 'M12 3v12m-5-5 5 5 5-5M5 16v5h14v-5';
const CHECK_ICON = 'M5 12.5l4.5 4.5L19 7.5';
const CROSS_ICON = 'M7 7l10 10M17 7L7 17';

describe('download button', () => {
  test('a running transfer is drawn once and then only moves its pie', async () => {
    const { page, close } = await openPage({ desktop: true });
    await setState(page, 'busy');
    assert.deepEqual(await buttonLook(page), {
      icon: DOWNLOAD_ICON,
      disabled: true,
      classes: 'is-downloading',
      ariaBusy: 'true',
      spinner: { role: 'progressbar', label: 'Downloading', now: null, hasProgress: false, dashOffset: '100' },
    });
    assert.deepEqual(await spinnerStyle(page), { position: 'absolute', ring: 'file-download-spin' });
    await page.evaluate(() => {
      document.querySelector('.file-download-spinner').dataset.first = 'yes';
    });

    await setState(page, 'busy', 0.5);
    await setState(page, 'busy', 0.7);
    let look = await buttonLook(page);
    assert.deepEqual(look.spinner, { role: 'progressbar', label: 'Downloading', now: '70', hasProgress: true, dashOffset: '30' });
    assert.equal(await page.evaluate(() => document.querySelector('.file-download-spinner').dataset.first), 'yes');

    // A complete transfer in the desktop app still shows 99 until the answer.
    await setState(page, 'busy', 1);
    look = await buttonLook(page);
    assert.equal(look.spinner.now, '99');
    assert.equal(look.classes, 'is-downloading');
    await close();
  });

  test('on an iPhone host a complete transfer shows the check on a disabled button', async () => {
    const { page, close } = await openPage({
      desktop: true,
      userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15',
    });
    await setState(page, 'busy', 0.4);
    await setState(page, 'busy', 1);
    assert.deepEqual(await buttonLook(page), {
      icon: CHECK_ICON,
      disabled: true,
      classes: '',
      ariaBusy: 'false',
      spinner: null,
    });
    await page.clock.runFor(5000);
    assert.equal((await buttonLook(page)).icon, CHECK_ICON, 'a finished button waits for its caller');
    await close();
  });

  test('done and failed return to idle after 1,500 ms unless another state comes first', async () => {
    const { page, close } = await openPage();
    await setState(page, 'done');
    assert.deepEqual(await buttonLook(page), { icon: CHECK_ICON, disabled: false, classes: '', ariaBusy: 'false', spinner: null });
    await page.clock.runFor(1499);
    assert.equal((await buttonLook(page)).icon, CHECK_ICON);
    await page.clock.runFor(1);
    assert.equal((await buttonLook(page)).icon, DOWNLOAD_ICON);

    await setState(page, 'failed');
    assert.deepEqual(await buttonLook(page), { icon: CROSS_ICON, disabled: false, classes: 'is-failed', ariaBusy: 'false', spinner: null });
    await page.clock.runFor(1000);
    await setState(page, 'busy', 0.2);
    await page.clock.runFor(1000);
    const look = await buttonLook(page);
    assert.equal(look.classes, 'is-downloading', 'the pending return to idle was cancelled');
    assert.equal(look.spinner.now, '20');
    await close();
  });
});

describe('browser downloads', () => {
  test('a link download is handed to the browser and answers "started" at once', async () => {
    const { page, close } = await openPage();
    const downloadEvent = page.waitForEvent('download');
    const result = await page.evaluate(
      (url) => window.__downloads.downloadFile({ url, name: 'greeting.txt' }),
      `${server.url}/files/hello.txt`,
    );
    assert.deepEqual(result, { status: 'started' });
    const download = await downloadEvent;
    assert.equal(download.suggestedFilename(), 'greeting.txt');
    assert.equal(await readFile(await download.path(), 'utf8'), 'hello from the server');
    assert.equal(await page.evaluate(() => document.querySelectorAll('a').length), 0);
    await close();
  });

  test('a generated file downloads through an object URL that is revoked a second later', async () => {
    const { page, close } = await openPage();
    await page.evaluate(() => {
      const create = URL.createObjectURL.bind(URL);
      URL.createObjectURL = (blob) => (window.__objectUrl = create(blob));
    });
    const downloadEvent = page.waitForEvent('download');
    const result = await page.evaluate(() =>
      window.__downloads.saveGeneratedFile(new Blob(['<svg/>'], { type: 'image/svg+xml' }), 'diagram.svg'),
    );
    assert.deepEqual(result, { status: 'started' });
    const download = await downloadEvent;
    assert.equal(download.suggestedFilename(), 'diagram.svg');
    assert.equal(await readFile(await download.path(), 'utf8'), '<svg/>');

    const readable = () => page.evaluate(() => fetch(window.__objectUrl).then(() => true, () => false));
    await page.clock.runFor(999);
    assert.equal(await readable(), true);
    await page.clock.runFor(1);
    assert.equal(await readable(), false);
    await close();
  });
});

describe('generated files in the desktop app', () => {
  test('are saved through the native save command as Base64, blob URLs included', async () => {
    const { page, close } = await openPage({ desktop: true });
    await page.evaluate(() => {
      window.__fakeHostHandlers['plugin:file-download|save'] = ({ name }) => ({ status: 'saved', path: `/home/u/Downloads/${name}` });
    });
    const results = await page.evaluate(async () => {
      const { downloadFile, saveGeneratedFile } = window.__downloads;
      const bytes = new Uint8Array([0, 255, 104, 105]);
      const first = await saveGeneratedFile(new Blob([bytes], { type: 'image/png' }), 'chart.png');
      const empty = await saveGeneratedFile(new Blob([]), 'empty.bin');
      const url = URL.createObjectURL(new Blob(['hi'], { type: 'text/plain' }));
      const viaUrl = await downloadFile({ url, name: 'note.txt', contentType: 'text/plain' });
      return { first, empty, viaUrl };
    });
    assert.deepEqual(results.first, { status: 'saved', path: '/home/u/Downloads/chart.png' });
    assert.deepEqual(results.viaUrl, { status: 'saved', path: '/home/u/Downloads/note.txt' });
    const calls = await page.evaluate(() => window.__fakeHostCalls.map(({ command, args }) => [command, JSON.stringify(args)]));
    assert.deepEqual(calls, [
      ['plugin:file-download|save', '{"name":"chart.png","mime":"image/png","data":"AP9oaQ=="}'],
      ['plugin:file-download|save', '{"name":"empty.bin","mime":"","data":""}'],
      ['plugin:file-download|save', '{"name":"note.txt","mime":"text/plain","data":"aGk="}'],
    ]);
    await close();
  });
});
