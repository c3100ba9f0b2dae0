// Going back and forward between app pages keeps the page bridge: a page
// that the engine restores from its back/forward cache, with its scripts'
// state as it was, still reaches its commands, and gets the answers to the
// calls it made before it went into the cache.
import assert from 'node:assert/strict';
import { existsSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { HeldResponse } from '../downloads/held-response.js';
import { App, waitFor } from '../support/app.js';
import { openAppPage, probe, withinTime } from './app-pages.js';
import { bridgeDescriptors, shutDown } from './links.js';

describe('the page bridge across back and forward', () => {
  let app;
  let files;
  /** @type {HeldResponse | undefined} */
  let held;

  before(async () => {
    files = createServer((req, res) => (held ? held.handle(req, res) : res.writeHead(404).end()));
    await new Promise((ok) => files.listen(0, '127.0.0.1', ok));
    app = await App.start();
  });

  after(async () => {
    await app?.stop();
    files?.closeAllConnections();
    await new Promise((ok) => (files ? files.close(ok) : ok()));
  });

  /** Marks the shown document, so that a restored one can be told from a reload. */
  function mark(page) {
    return app.evalIn(
      'main',
      `window.documentMark = ${JSON.stringify(page)};
       window.restored = 0;
       addEventListener('pageshow', (event) => { if (event.persisted) window.restored++; });
       return true;`,
    );
  }

  /** Goes back or forward and waits for the marked document to come back from the cache. */
  async function travel(step, page) {
    // Deferred, so that the evaluation answers before the page changes.
    await app.evalIn('main', `setTimeout(() => history.${step}(), 0); return true`);
    await waitFor(
      () =>
        probe(
          app,
          'main',
          `return location.pathname === ${JSON.stringify(`/${page}`)} && document.readyState === 'complete'
             && window.documentMark === ${JSON.stringify(page)} && window.restored > 0`,
        ),
      { what: `${page} restored by history.${step}()` },
    );
  }

  /** Starts a download from the shown page whose server holds the body; its answer goes to `window.settled`. */
  async function startHeldDownload(name) {
    held = new HeldResponse(Buffer.alloc(32 * 1024, 7), { firstPiece: 1024, pause: 1 });
    await app.evalIn(
      'main',
      `const host = window.__CADRA_HOST__;
       window.settled = null;
       host
         .invoke('plugin:file-download|download', {
           url: ${JSON.stringify(`http://127.0.0.1:${files.address().port}/${name}`)},
           name: ${JSON.stringify(name)},
           onProgress: host.channel(() => {}),
         })
         .then((value) => (window.settled = { ok: true, value }), (error) => (window.settled = { ok: false, error: String(error) }));
       return true;`,
    );
    await withinTime(held.started, 15000, 'the request of the download');
  }

  /** The settled call of the page, once it has settled. */
  function settledCall(what) {
    return waitFor(() => probe(app, 'main', 'return window.settled'), { what, timeout: 5000 });
  }

  async function answers(what) {
    assert.deepEqual(await app.invoke('main', 'ios_build_number'), { ok: true, value: null }, what);
    const state = await app.invoke('main', 'macos_tabs_state');
    assert.equal(state.ok, true, `${what}: ${JSON.stringify(state.value)}`);
  }

  it('answers calls of a page restored by going back, and again after going forward', async () => {
    // The program may start on the landing page; a page other than the one
    // shown is opened first, so that each load below is one to wait for.
    await openAppPage(app, 'main', 'setup.html');
    await openAppPage(app, 'main', 'landing.html');
    await mark('landing.html');
    await answers('on the landing page');
    await openAppPage(app, 'main', 'setup.html');
    await mark('setup.html');
    await answers('on the setup page');

    await travel('back', 'landing.html');
    await answers('on the landing page restored by going back');
    await travel('forward', 'setup.html');
    await answers('on the setup page restored by going forward');
  });

  // A download answers once its last byte is in: the server holds the body
  // until the page has gone into the cache, so the answer comes while the
  // page is not shown. The page that comes back gets it; it used to stay
  // pending forever.
  it('settles a call that was in flight while its page was in the cache', async () => {
    await openAppPage(app, 'main', 'setup.html');
    await openAppPage(app, 'main', 'landing.html');
    await mark('landing.html');
    const name = 'in-flight.bin';
    await startHeldDownload(name);
    await openAppPage(app, 'main', 'setup.html');
    await mark('setup.html');
    held.release();
    const path = join(app.home, 'Downloads', name);
    await waitFor(() => existsSync(path) && statSync(path).size === held.body.length, { what: 'the download' });

    await travel('back', 'landing.html');
    const settled = await settledCall('the answer of the call made before the page went into the cache');
    assert.equal(settled.ok, true, JSON.stringify(settled));
    assert.equal(settled.value.status, 'saved', JSON.stringify(settled));
  });

  // The link ends while the page that made the call is in the cache: the
  // call is rejected when the page comes back, as those of shown pages are
  // at once. It used to be forgotten, and its promise to stay pending.
  it('rejects a call of a page in the cache whose link ended', async () => {
    // The test before ends on the landing page: another page first, so that
    // opening it again is a load to wait for.
    await openAppPage(app, 'main', 'setup.html');
    await openAppPage(app, 'main', 'landing.html');
    await mark('landing.html');
    await startHeldDownload('cut-off.bin');
    await openAppPage(app, 'main', 'setup.html');
    await mark('setup.html');

    const [link] = bridgeDescriptors(app.process.pid);
    shutDown(app.process.pid, link);
    await waitFor(async () => (await app.invoke('main', 'ios_build_number')).ok, { what: 'a new link', timeout: 5000 });
    held.release();

    await travel('back', 'landing.html');
    const settled = await settledCall('the rejection of the call whose link ended');
    assert.deepEqual(settled, { ok: false, error: 'The page bridge has closed' });
  });
});
