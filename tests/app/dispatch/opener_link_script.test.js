// The opener plugin's link script in a real browser: which clicks it takes
// from the page and hands to the opener, and which it leaves alone.
import { readFile } from 'node:fs/promises';
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';

import { FAKE_HOST_SCRIPT, launchBrowser } from '../../../web/test/support/browser.js';

const linkScript = await readFile(new URL('../../../src/app/opener_link_script.js', import.meta.url), 'utf8');

const PAGE = `<!doctype html><body>
  <a id="blank" target="_blank" href="https://example.com/docs?q=1">blank</a>
  <a id="plain" href="https://example.org/">plain</a>
  <a id="nested" target="_blank" href="http://example.net/"><span id="inner">nested</span></a>
  <a id="mail" target="_blank" href="mailto:someone@example.com">mail</a>
  <a id="tel" target="_blank" href="tel:+123">tel</a>
  <a id="ftp" target="_blank" href="ftp://example.com/file">ftp</a>
  <a id="app" target="_blank" href="cadra://localhost/index.html">app page</a>
  <a id="nohref" target="_blank">no address</a>
  <a id="handled" target="_blank" href="https://example.com/handled">handled</a>
  <script>
    // Runs after the link script's listener: records what it decided, then
    // keeps the browser from following any link during the test.
    window.__clicks = [];
    window.addEventListener('click', (event) => {
      window.__clicks.push(event.defaultPrevented);
      event.preventDefault();
    });
    document.getElementById('handled').addEventListener('click', (event) => event.preventDefault());
  </script>
</body>`;

describe('opener link script', () => {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });

  /** Opens the page (with or without the app's page interface) and clicks one element. */
  async function click(selector, { modifiers = [], withHost = true, rejectOpen = false } = {}) {
    const page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.route('http://app.test/**', (route) =>
      route.fulfill({ status: 200, contentType: 'text/html', body: PAGE }),
    );
    if (withHost) {
      await page.addInitScript(FAKE_HOST_SCRIPT);
      await page.addInitScript(
        `window.__fakeHostHandlers = { 'plugin:opener|open_url': (args) => ${
          rejectOpen ? "Promise.reject('Not allowed to open url ' + args.url)" : 'null'
        } };`,
      );
    }
    await page.addInitScript(linkScript);
    await page.goto('http://app.test/');
    await page.click(selector, { modifiers });
    await page.waitForTimeout(50);
    const calls = withHost ? await page.evaluate(() => window.__fakeHostCalls) : [];
    const prevented = await page.evaluate(() => window.__clicks[0]);
    await page.close();
    return { calls, prevented, errors };
  }

  const opened = (url) => [{ command: 'plugin:opener|open_url', args: { url }, options: {} }];

  it('hands a link with target _blank to the opener and cancels the click', async () => {
    const result = await click('#blank');
    assert.deepEqual(result.calls, opened('https://example.com/docs?q=1'));
    assert.equal(result.prevented, true);
  });

  it('takes a same-window link only with Ctrl or Shift held', async () => {
    assert.deepEqual((await click('#plain')).calls, []);
    assert.equal((await click('#plain')).prevented, false);
    assert.deepEqual((await click('#plain', { modifiers: ['Control'] })).calls, opened('https://example.org/'));
    assert.deepEqual((await click('#plain', { modifiers: ['Shift'] })).calls, opened('https://example.org/'));
  });

  it('leaves clicks with Meta or Alt held alone', async () => {
    for (const modifier of ['Meta', 'Alt']) {
      const result = await click('#blank', { modifiers: [modifier] });
      assert.deepEqual(result.calls, [], modifier);
      assert.equal(result.prevented, false, modifier);
    }
  });

  it('finds the link from an element inside it', async () => {
    assert.deepEqual((await click('#inner')).calls, opened('http://example.net/'));
  });

  it('sends mail and telephone addresses too, and swallows the refusal', async () => {
    const mail = await click('#mail', { rejectOpen: true });
    assert.deepEqual(mail.calls, opened('mailto:someone@example.com'));
    assert.deepEqual(mail.errors, []);
    assert.deepEqual((await click('#tel')).calls, opened('tel:+123'));
  });

  it('leaves other schemes, app pages and links without an address to the browser', async () => {
    for (const selector of ["#ftp", "#app", "#nohref"]) {
      const result = await click(selector);
      assert.deepEqual(result.calls, [], selector);
      assert.equal(result.prevented, false, selector);
    }
  });

  it('leaves a click that the page already handled alone', async () => {
    const result = await click('#handled');
    assert.deepEqual(result.calls, []);
  });

  it('does nothing on a page without the app page interface', async () => {
    const result = await click('#blank', { withHost: false });
    assert.equal(result.prevented, false);
  });
});
