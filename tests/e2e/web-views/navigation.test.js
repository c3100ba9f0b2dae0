// App web views stay on the app: a page of another origin never shows at
// top level (the desktop's browser gets its address instead, under the
// opener's rules), a foreign frame never gets a web view of its own, and the
// Web Inspector is off in builds that are not for development.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { after, before, describe, it } from 'node:test';

import { App, sleep, waitFor } from '../support/app.js';
import { evalWithin, pageLoaded, webviewLabels } from '../tabs/support.js';
import { startForeignSite } from './foreign-site.js';
import { clickInPage, focusProgramWindow } from './screen.js';
import { profileWithRecordingBrowser } from './system-browser.js';

const LINKS = `
document.body.innerHTML =
  '<a id="blank" target="_blank" style="display:block;height:100px" href="' + location.origin + '/landing?new-window">new window</a>' +
  '<a id="top" target="_top" style="display:block;height:100px" href="' + location.origin + '/landing?from-frame">whole window</a>';
report({ ready: true });`;

// A button that sends the whole window elsewhere and, just after, has a
// frame of its own navigate, as a page with ads or a live widget does while
// the user's click is on its way.
const BUSY_FRAMES = `
document.body.innerHTML = '<button id="go" style="width:300px;height:200px">go</button><iframe id="inner" style="width:10px;height:10px"></iframe>';
document.getElementById('go').addEventListener('click', () => {
  top.location.href = location.origin + '/landing?clicked';
  setTimeout(() => { document.getElementById('inner').src = location.origin + '/inner?navigated'; }, 0);
});
report({ ready: true });`;

describe('app web views stay on the app', () => {
  let app;
  let site;
  let browser;
  before(async () => {
    site = await startForeignSite({
      landing: 'report({ shown: location.href });',
      popup: "report({ opened: window.open(location.origin + '/landing?popup') !== null });",
      links: LINKS,
      'busy-frames': BUSY_FRAMES,
    });
    browser = profileWithRecordingBrowser();
    app = await App.start({ home: browser.home });
    await pageLoaded(app, 'main');
    await app.evalIn('main', 'window.__marker = "the same page"; return true');
  });
  after(async () => {
    await app?.stop();
    await site?.close();
    if (browser) rmSync(browser.home, { recursive: true, force: true });
  });

  /** The page of `main` is still the app page it was, and no foreign page ever ran. */
  async function assertStillOnTheApp() {
    assert.equal(await evalWithin(app, 'main', 'return location.origin + " " + window.__marker'), 'cadra://localhost the same page');
    assert.equal(site.reports.get('landing'), undefined, 'a foreign page ran in the window');
  }

  it('hands a top-level navigation to another origin to the browser and keeps the page', async () => {
    const address = site.url('landing?top');
    await app.evalIn('main', `location.href = ${JSON.stringify(address)}; return true`);
    await waitFor(() => browser.opened().includes(address), { what: 'the address in the browser' });
    await sleep(500);
    await assertStillOnTheApp();
  });

  it('hands over an address that never answers at once, before any request, and keeps the page', async () => {
    // A name that never resolves, and a server that never answers: neither
    // may leave the window on the engine's error page or waiting.
    const silent = createServer(() => {});
    await new Promise((ok) => silent.listen(0, '127.0.0.1', ok));
    let asked = 0;
    silent.on('request', () => asked++);
    try {
      for (const address of ['http://cadra-no-such-host.invalid/', `http://127.0.0.1:${silent.address().port}/silent`]) {
        // Without the user's gesture, a window gives the browser one address per interval.
        await browser.quiet();
        await app.evalIn('main', `location.href = ${JSON.stringify(address)}; return true`);
        await waitFor(() => browser.opened().includes(address), { what: `${address} in the browser`, timeout: 5000 });
      }
      await sleep(500);
      await assertStillOnTheApp();
      assert.equal(asked, 0, 'the window sent the request itself');
    } finally {
      silent.closeAllConnections();
      await new Promise((ok) => silent.close(ok));
    }
  });

  it('lets no foreign frame open a window, and sends the links the user opens to the browser', async () => {
    const labels = await webviewLabels(app);
    await app.evalIn(
      'main',
      `for (const [name, left] of [['popup', 0], ['links', 320]]) {
         const frame = document.createElement('iframe');
         frame.src = ${JSON.stringify(site.url(''))} + name;
         frame.style = 'position:fixed;top:0;left:' + left + 'px;width:300px;height:200px;border:0;z-index:2147483647';
         document.body.append(frame);
       }
       return true`,
    );
    const popup = await waitFor(() => site.reports.get('popup'), { what: 'the report of the popup frame' });
    assert.deepEqual(popup, { opened: false });
    await waitFor(() => site.reports.get('links'), { what: 'the links frame' });

    focusProgramWindow(app);
    await clickInPage(app, [320 + 40, 50]);
    const newWindow = site.url('landing?new-window');
    await waitFor(() => browser.opened().includes(newWindow), { what: 'the new-window link in the browser' });
    await clickInPage(app, [320 + 40, 150]);
    const whole = site.url('landing?from-frame');
    await waitFor(() => browser.opened().includes(whole), { what: 'the whole-window link in the browser' });
    await sleep(500);

    assert.deepEqual(await webviewLabels(app), labels);
    assert.ok(!browser.opened().some((url) => url.includes('popup')), 'the popup without a click opened');
    await assertStillOnTheApp();
  });

  it("lets the user's click through within the interval while a frame navigates before it is handed over", async () => {
    await app.evalIn(
      'main',
      `const frame = document.createElement('iframe');
       frame.src = ${JSON.stringify(site.url('busy-frames'))};
       frame.style = 'position:fixed;top:0;left:640px;width:300px;height:200px;border:0;z-index:2147483647';
       document.body.append(frame);
       return true`,
    );
    await waitFor(() => site.reports.get('busy-frames'), { what: 'the frame with the button' });
    // An address handed over just before starts the interval again.
    await browser.quiet();
    const earlier = site.url('landing?earlier');
    await app.evalIn('main', `location.href = ${JSON.stringify(earlier)}; return true`);
    await waitFor(() => browser.opened().includes(earlier), { what: 'the earlier address in the browser' });

    focusProgramWindow(app);
    await clickInPage(app, [640 + 40, 50]);
    const clicked = site.url('landing?clicked');
    await waitFor(() => browser.opened().includes(clicked), { what: 'the clicked address in the browser', timeout: 4000 });
    await assertStillOnTheApp();
  });

  it('has no Web Inspector in a build that is not for development', async () => {
    // The test build is a RelWithDebInfo build without CADRA_DEVTOOLS.
    const views = (await app.windows()).flatMap((window) => window.webviews);
    assert.ok(views.length >= 2);
    assert.deepEqual(
      views.map((view) => [view.label, view.inspector]),
      views.map((view) => [view.label, false]),
    );
  });
});
