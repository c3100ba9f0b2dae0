// A page must not open the user's browser again and again on its own. A
// window gives the browser an address of another origin that no key or
// button of the user asked for once per hand-off interval, and one click
// lets one address through, not a stream. Before, the app page handed the
// browser eleven addresses a second, and a foreign frame, after a single
// click, ten a second for as long as it liked.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';

import { App, sleep, waitFor } from '../support/app.js';
import { pageLoaded } from '../tabs/support.js';
import { startForeignSite } from './foreign-site.js';
import { clickInPage, focusProgramWindow } from './screen.js';
import { HAND_OFF_INTERVAL_MS, profileWithRecordingBrowser } from './system-browser.js';

const FLOOD = 20;
const FLOOD_STEP_MS = 100;
const CLICK_BURST = 5;

// A frame that, once clicked, opens links of its own site in new windows
// within the click, and then sends the whole window to one address after
// another, ten times a second. A navigation of the whole window starting
// can cancel the frame's report, which then goes again.
const CLICKED_FLOOD = `
const tell = (value) => report(value).catch(() => setTimeout(() => tell(value), 100));
document.body.innerHTML = '<button id="go" style="width:300px;height:200px">go</button>';
document.getElementById('go').addEventListener('click', () => {
  tell({ clicked: true });
  const address = (n) => location.origin + '/landing?flood=' + n;
  let n = 0;
  for (; n < ${CLICK_BURST}; n++) {
    const link = document.createElement('a');
    link.href = address(n);
    link.target = '_blank';
    document.body.append(link);
    link.click();
  }
  const timer = setInterval(() => {
    top.location.href = address(n);
    if (++n === ${FLOOD}) {
      clearInterval(timer);
      tell({ sent: n });
    }
  }, ${FLOOD_STEP_MS});
});
report({ ready: true });`;

describe('a page flooding the browser', () => {
  let app;
  let site;
  let browser;
  before(async () => {
    site = await startForeignSite({ landing: 'report({ shown: location.href });', flood: CLICKED_FLOOD });
    browser = profileWithRecordingBrowser();
    app = await App.start({ home: browser.home });
    await pageLoaded(app, 'main');
  });
  after(async () => {
    await app?.stop();
    await site?.close();
    if (browser) rmSync(browser.home, { recursive: true, force: true });
  });

  /**
   * The addresses among `addresses` that the browser was given, once the
   * first came and the rest had time to follow: at least one, and one more
   * for each interval since the flood began at `since` at most.
   */
  async function openedAfterFlood(addresses, since) {
    await waitFor(() => browser.opened().some((address) => addresses.includes(address)), { what: 'an address in the browser' });
    await sleep(2000);
    const opened = browser.opened().filter((address) => addresses.includes(address));
    const allowed = 1 + Math.floor((Date.now() - since) / HAND_OFF_INTERVAL_MS);
    assert.ok(opened.length <= allowed, `${opened.length} addresses opened, at most ${allowed} allowed: ${opened.join(' ')}`);
    return opened;
  }

  it("gives the browser one of the app page's navigations per interval", async () => {
    const addresses = Array.from({ length: FLOOD }, (_, n) => site.url(`landing?top=${n}`));
    const since = Date.now();
    await app.evalIn(
      'main',
      `window.flooded = 0;
       ${JSON.stringify(addresses)}.forEach((address, n) =>
         setTimeout(() => { location.href = address; window.flooded++; }, n * ${FLOOD_STEP_MS}));
       return true`,
    );
    await waitFor(async () => (await app.evalIn('main', 'return window.flooded')) === FLOOD, { what: 'the end of the flood' });
    await openedAfterFlood(addresses, since);
    assert.equal(site.reports.get('landing'), undefined, 'a foreign page ran in the window');
  });

  it('lets a single click in a foreign frame through once, not as a stream', async () => {
    await browser.quiet();
    await app.evalIn(
      'main',
      `const frame = document.createElement('iframe');
       frame.src = ${JSON.stringify(site.url('flood'))};
       frame.style = 'position:fixed;top:0;left:0;width:300px;height:200px;border:0;z-index:2147483647';
       document.body.append(frame);
       return true`,
    );
    await waitFor(() => site.reports.get('flood')?.ready, { what: 'the frame' });

    focusProgramWindow(app);
    const since = Date.now();
    await clickInPage(app, [40, 50]);
    await waitFor(() => site.reports.get('flood')?.ready !== true, { what: 'the click in the frame' });
    await waitFor(() => site.reports.get('flood')?.sent === FLOOD, { what: 'the end of the flood' });
    const addresses = Array.from({ length: FLOOD }, (_, n) => site.url(`landing?flood=${n}`));
    // The click's own address goes at once; the gestures the engine goes on
    // reporting after it let no more through than the interval does.
    const opened = await openedAfterFlood(addresses, since);
    assert.equal(opened[0], addresses[0]);
    assert.equal(site.reports.get('landing'), undefined, 'a foreign page ran in the window');
  });
});
