// The test pages' fake host registers event listeners as the real page
// bridge does: the handler hears events from the moment of the call, also
// while the registration is still being answered, and a registration that
// fails leaves no handler behind.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { FAKE_HOST_SCRIPT, launchBrowser } from '../../support/browser.js';

describe('the fake host', () => {
  let browser;
  let page;
  before(async () => {
    browser = await launchBrowser();
    page = await browser.newPage();
    await page.route('http://app.test/**', (route) =>
      route.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><body></body>' }),
    );
    await page.addInitScript(FAKE_HOST_SCRIPT);
    await page.goto('http://app.test/');
  });
  after(async () => {
    await browser?.close();
  });

  it('delivers an event sent while the registration is answered', async () => {
    const heard = await page.evaluate(async () => {
      let answer;
      window.__fakeHostHandlers['plugin:event|listen'] = () => new Promise((ok) => (answer = ok));
      const heard = [];
      const registered = window.__CADRA_HOST__.listen('x', ({ payload }) => heard.push(payload));
      await new Promise((ok) => setTimeout(ok, 0));
      window.__fakeHostEmit('x', 1);
      answer(7);
      const unlisten = await registered;
      window.__fakeHostEmit('x', 2);
      unlisten();
      window.__fakeHostEmit('x', 3);
      delete window.__fakeHostHandlers['plugin:event|listen'];
      return heard;
    });
    assert.deepEqual(heard, [1, 2]);
  });

  it('removes the handler when the registration fails', async () => {
    const outcome = await page.evaluate(async () => {
      window.__fakeHostHandlers['plugin:event|listen'] = () => Promise.reject('refused');
      const heard = [];
      const error = await window.__CADRA_HOST__.listen('y', ({ payload }) => heard.push(payload)).catch((e) => e);
      window.__fakeHostEmit('y', 1);
      delete window.__fakeHostHandlers['plugin:event|listen'];
      return { error, heard };
    });
    assert.deepEqual(outcome, { error: 'refused', heard: [] });
  });
});
