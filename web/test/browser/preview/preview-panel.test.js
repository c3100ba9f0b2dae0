// The Remote preview panel in Chromium, against the development relay and
// Bridge (the port checks are real) with a fake native proxy: adding ports,
// the stored list, busy local ports and their choices, deleting, refreshing,
// and opening a forwarded site in the app or in the browser.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, test } from 'node:test';
import { closedPort, openTestPage, startPreviewFixture } from './fixtures.js';

/** @type {import('./fixtures.js').PreviewFixture} */
let fixture;
before(async () => {
  fixture = await startPreviewFixture();
});
after(() => fixture?.close());

const PORT_ERROR = 'Enter a port from 1 to 65535.';

async function openPanel(options) {
  const opened = await openTestPage(fixture, options);
  await opened.page.click('#preview-button');
  await opened.page.waitForSelector('#previewOverlay.open');
  return opened;
}

/** Types a port and waits until the panel is done with it. */
async function addPort(page, port) {
  await page.fill('#previewAddress', String(port));
  await page.click('.preview-add');
  await page.waitForFunction(() => !document.querySelector('.preview-add').disabled, null, { timeout: 25000 });
}

const rows = (page) =>
  page.$$eval('.preview-connection', (list) =>
    list.map((row) => {
      const remote = row.querySelector('.preview-remote');
      return {
        remote: remote.textContent,
        unavailable: remote.classList.contains('unavailable'),
        title: remote.getAttribute('title'),
        local: row.querySelector('.preview-local').textContent,
      };
    }),
  );
const formError = (page) =>
  page.$eval('.preview-form-error', (element) => (element.hidden ? null : element.textContent));
const calls = (page, command) =>
  page.evaluate((command) => window.__fakeHostCalls.filter((call) => call.command === command).map((call) => call.args), command);
const stored = (page) => page.evaluate(() => JSON.parse(localStorage.getItem('cadra-preview-ports') ?? 'null'));

describe('the panel', () => {
  test('opens for the computer on screen with the focus on its close button', async () => {
    const { page, close } = await openPanel();
    const look = await page.evaluate(() => {
      const overlay = document.getElementById('previewOverlay');
      const section = overlay.querySelector('section');
      const device = overlay.querySelector('.preview-device');
      return {
        device: overlay.dataset.device,
        overlayClasses: [...overlay.classList].sort().join(' '),
        sectionClasses: [...section.classList].sort().join(' '),
        role: section.getAttribute('role'),
        modal: section.getAttribute('aria-modal'),
        label: section.getAttribute('aria-label'),
        title: overlay.querySelector('.preview-title').textContent,
        deviceText: device.textContent.trim(),
        deviceLabel: device.getAttribute('aria-label'),
        focused: document.activeElement?.className,
        listHidden: overlay.querySelector('.preview-port-list').hidden,
      };
    });
    assert.deepEqual(look, {
      device: 'devbox',
      overlayClasses: 'bottom-sheet-overlay modal-overlay open',
      sectionClasses: 'bottom-sheet-panel modal-box preview-panel',
      role: 'dialog',
      modal: 'true',
      label: 'Remote preview',
      title: 'Remote preview',
      deviceText: 'Dev computer',
      deviceLabel: 'Refresh port connections for Dev computer',
      focused: 'preview-close file-modal-close',
      listHidden: true,
    });
    await close();
  });

  test('refuses input that is no port', async () => {
    const { page, close } = await openPanel();
    for (const text of ['0', '65536', '99999', 'abc', '', '3000x']) {
      await page.fill('#previewAddress', text);
      await page.click('.preview-add');
      assert.equal(await formError(page), PORT_ERROR, JSON.stringify(text));
    }
    assert.deepEqual(await calls(page, 'preview_start'), []);
    await close();
  });

  test('adds a port once, lists and stores it, and clears the field', async () => {
    const { page, close } = await openPanel();
    await addPort(page, fixture.sitePort);
    assert.deepEqual(await rows(page), [
      { remote: String(fixture.sitePort), unavailable: false, title: null, local: String(fixture.sitePort) },
    ]);
    assert.equal(await page.inputValue('#previewAddress'), '');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'previewAddress');
    assert.deepEqual(await stored(page), {
      [fixture.service.address]: [{ device: 'devbox', url: `http://127.0.0.1:${fixture.sitePort}/` }],
    });
    await addPort(page, fixture.sitePort);
    assert.equal((await rows(page)).length, 1);
    assert.equal((await calls(page, 'preview_start')).length, 1, 'the forwarding is reused');
    const [start] = await calls(page, 'preview_start');
    assert.equal(start.preferredPort, fixture.sitePort);
    assert.equal(start.mode, 'strict');
    await close();
  });

  test('port 80 is written without a port in the stored list', async () => {
    const { page, close } = await openPanel();
    await page.evaluate(() => (window.__previewStart = () => 'http://127.0.0.1:8080'));
    await addPort(page, 80);
    // Nothing listens on port 80 of the Bridge's host here: listed, unavailable.
    const [entry] = (await stored(page))[fixture.service.address];
    assert.equal(entry.url, 'http://127.0.0.1/');
    await close();
  });

  test('a port that nothing listens on is listed as unavailable without an error', async () => {
    const { page, close } = await openPanel();
    const port = await closedPort();
    await addPort(page, port);
    assert.deepEqual(await rows(page), [
      { remote: String(port), unavailable: true, title: `Port ${port} is not listening on Dev computer`, local: '—' },
    ]);
    assert.equal(await formError(page), null);
    assert.equal(await page.inputValue('#previewAddress'), '');
    assert.deepEqual(await calls(page, 'preview_start'), []);
    await close();
  });

  test('keeps the stored lists of other services', async () => {
    const { page, close } = await openTestPage(fixture);
    await page.evaluate(() => {
      localStorage.setItem(
        'cadra-preview-ports',
        JSON.stringify({
          'https://other.example': [{ device: 'laptop', url: 'http://127.0.0.1:4000/' }],
          [window.__preview.sharedState.SERVER]: [
            { device: 'devbox', url: 'https://127.0.0.1:5000/' },
            { device: 7, url: 'http://127.0.0.1:5001/' },
            { device: 'devbox', url: 'http://localhost:5002/docs' },
          ],
        }),
      );
    });
    await page.click('#preview-button');
    assert.deepEqual(await rows(page), [{ remote: '5002', unavailable: false, title: null, local: '—' }]);
    await addPort(page, fixture.sitePort);
    const after = await stored(page);
    assert.deepEqual(after['https://other.example'], [{ device: 'laptop', url: 'http://127.0.0.1:4000/' }]);
    assert.deepEqual(
      after[fixture.service.address].map((entry) => entry.url),
      ['http://localhost:5002/docs', `http://127.0.0.1:${fixture.sitePort}/`],
    );
    await close();
  });

  test('Escape closes the panel and gives the focus back', async () => {
    const { page, close } = await openTestPage(fixture);
    await page.focus('#preview-button');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#previewOverlay.open');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#previewOverlay', { state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'preview-button');
    await close();
  });
});

describe('a busy local port', () => {
  const cases = [
    {
      answer: 'port-in-use:cadra',
      title: 'Port {port} is in use by another Cadra preview',
      description: null,
      buttons: [
        ['New port', 'cancel'],
        ['Take over', 'confirm'],
      ],
      choose: 'Take over',
      mode: 'takeover',
    },
    {
      answer: 'port-in-use:app:4242:node',
      title: 'Port {port} is in use by node',
      description: 'Take over stops it.',
      buttons: [
        ['Take over', 'cancel'],
        ['New port', 'confirm'],
      ],
      choose: 'Take over',
      mode: 'quit:4242',
    },
    {
      answer: 'port-in-use:',
      title: 'Port {port} is in use by another app',
      description: null,
      buttons: [
        ['Cancel', 'cancel'],
        ['New port', 'confirm'],
      ],
      choose: 'New port',
      mode: 'next',
    },
  ];
  for (const { answer, title, description, buttons, choose, mode } of cases) {
    test(`"${answer}" offers its choice, and the choice starts again in its mode`, async () => {
      const { page, close } = await openPanel();
      await page.evaluate((answer) => {
        window.__previewStart = (args) => {
          if (args.mode === 'strict') throw answer;
          return 'http://127.0.0.1:' + (args.preferredPort + 1);
        };
      }, answer);
      await page.fill('#previewAddress', String(fixture.sitePort));
      await page.click('.preview-add');
      await page.waitForSelector('.confirm-box', { timeout: 25000 });
      const dialog = await page.evaluate(() => ({
        title: document.querySelector('.confirm-title').textContent,
        description: document.querySelector('.confirm-description')?.textContent ?? null,
        buttons: [...document.querySelectorAll('.confirm-box .modal-btn')].map((b) => [b.textContent, b.classList[1]]),
      }));
      assert.deepEqual(dialog, { title: title.replace('{port}', fixture.sitePort), description, buttons });
      await page.click(`.confirm-box .modal-btn:text-is("${choose}")`);
      await page.waitForFunction(() => !document.querySelector('.preview-add').disabled, null, { timeout: 25000 });
      assert.deepEqual(
        (await calls(page, 'preview_start')).map((args) => args.mode),
        ['strict', mode],
      );
      assert.deepEqual(await rows(page), [
        { remote: String(fixture.sitePort), unavailable: false, title: null, local: String(fixture.sitePort + 1) },
      ]);
      await close();
    });
  }

  test('dismissing the choice leaves the port unlisted and not forwarded', async () => {
    const { page, close } = await openPanel();
    await page.evaluate(() => {
      window.__previewStart = () => {
        throw 'port-in-use:';
      };
    });
    await page.fill('#previewAddress', String(fixture.sitePort));
    await page.click('.preview-add');
    await page.waitForSelector('.confirm-box', { timeout: 25000 });
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('.preview-add').disabled);
    assert.deepEqual(await rows(page), []);
    assert.equal(await formError(page), `Preview failed: Port ${fixture.sitePort} is in use by another app`);
    assert.deepEqual(await stored(page), null);
    await close();
  });
});

describe('rows', () => {
  test('deleting stops the forwarding and drops it from the stored list at once', async () => {
    const { page, close } = await openPanel();
    await addPort(page, fixture.sitePort);
    await page.click('[data-preview-action="delete"]');
    assert.deepEqual(await rows(page), []);
    assert.deepEqual(await stored(page), { [fixture.service.address]: [] });
    assert.equal(await page.$eval('.preview-port-list', (list) => list.hidden), true);
    await close();
  });

  test('a transfer changes nothing in the open panel once its row shows its final state', async () => {
    const { page, close } = await openPanel();
    await addPort(page, fixture.sitePort);
    await page.waitForFunction(() => !document.querySelector('.preview-connection.is-pending'));
    const before = await rows(page);
    const changes = await page.evaluate(async () => {
      /** @type {MutationRecord[]} */
      const records = [];
      const observer = new MutationObserver((found) => records.push(...found));
      observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      const { connections } = window.__preview;
      const [connection] = connections.allConnections();
      // What the tunnel reports while a download runs: traffic for every
      // piece, a status now and then, and the list drawn again.
      for (let piece = 1; piece <= 500; piece += 1) connection.tunnel.traffic(piece * 16384);
      connection.tunnel.status('Reconnecting…');
      connection.tunnel.traffic(1);
      connections.connectionView.renderList();
      await new Promise((resolve) => setTimeout(resolve, 50));
      records.push(...observer.takeRecords());
      observer.disconnect();
      return records.map((record) => `${record.type} ${record.attributeName ?? ''} ${record.target.className ?? ''}`);
    });
    assert.deepEqual(changes, []);
    assert.deepEqual(await rows(page), before);
    await close();
  });

  test('open in browser hands the local address to the system browser', async () => {
    const { page, close } = await openPanel();
    await addPort(page, fixture.sitePort);
    await page.click('[data-preview-action="browser"]');
    await page.waitForFunction(() => window.__fakeHostCalls.some((call) => call.command === 'plugin:opener|open_url'));
    assert.deepEqual(await calls(page, 'plugin:opener|open_url'), [{ url: `http://127.0.0.1:${fixture.sitePort}/` }]);
    await close();
  });

  test('a refresh after the remote server stopped marks the row unavailable without an error', async () => {
    const server = createServer((req, res) => res.end('ok'));
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const port = server.address().port;
    const { page, close } = await openPanel();
    await addPort(page, port);
    await new Promise((resolve) => server.close(resolve));
    await page.click('.preview-device');
    await page.waitForFunction(() => !document.querySelector('.preview-device').disabled, null, { timeout: 25000 });
    assert.deepEqual(await rows(page), [
      { remote: String(port), unavailable: true, title: `Port ${port} is not listening on Dev computer`, local: '—' },
    ]);
    assert.equal(await formError(page), null);
    await close();
  });

  test('after all forwardings are closed the stored rows come back unforwarded', async () => {
    const { page, close } = await openPanel();
    await addPort(page, fixture.sitePort);
    await page.evaluate(() => window.closePreviewConnections());
    await page.waitForSelector('#previewOverlay', { state: 'detached' });
    assert.ok((await calls(page, 'preview_stop')).length >= 1);
    await page.click('#preview-button');
    assert.deepEqual(await rows(page), [{ remote: String(fixture.sitePort), unavailable: false, title: null, local: '—' }]);
    await close();
  });

  test('open in app shows the site; closing the page brings the panel back', async () => {
    const { page, close } = await openPanel();
    await addPort(page, fixture.sitePort);
    await page.click('[data-preview-action="local"]');
    await page.waitForSelector('#internalBrowserPage');
    await page.waitForFunction(() => !document.getElementById('internalBrowserPage').classList.contains('is-loading'), null, {
      timeout: 15000,
    });
    assert.equal(await page.$('#previewOverlay.open'), null);
    const frame = page.frameLocator('.browser-frame');
    assert.equal(await frame.locator('h1').textContent(), 'Forwarded site');
    assert.equal(await page.inputValue('.browser-address'), `http://127.0.0.1:${fixture.sitePort}/`);
    await page.keyboard.press('Escape');
    await page.waitForSelector('#previewOverlay.open');
    assert.equal(await page.$eval('#internalBrowserPage', (element) => element.hidden), true, 'parked');
    await close();
  });

  test('a local link opens in the app and its page does not bring the panel back', async () => {
    const { page, close } = await openTestPage(fixture);
    const opened = await page.evaluate(
      (port) => window.__preview.preview.openPreviewLink(`http://localhost:${port}/second`, 'devbox'),
      fixture.sitePort,
    );
    assert.equal(opened, true);
    assert.equal(await page.evaluate(() => window.__preview.preview.openPreviewLink('https://example.com/', 'devbox')), false);
    await page.waitForFunction(() => document.querySelector('.browser-address')?.value.endsWith('/second'), null, {
      timeout: 15000,
    });
    assert.equal(await page.frameLocator('.browser-frame').locator('h1').textContent(), 'Second page');
    await page.click('[data-browser-action="close"]');
    assert.equal(await page.$('#previewOverlay'), null);
    await close();
  });
});
