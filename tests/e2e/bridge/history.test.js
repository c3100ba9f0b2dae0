// Going back and forward between app pages keeps the page bridge: a page
// that the engine restores from its back/forward cache, with its scripts'
// state as it was, still reaches its commands.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { App, waitFor } from '../support/app.js';
import { openAppPage, probe } from './app-pages.js';

describe('the page bridge across back and forward', () => {
  let app;

  before(async () => {
    app = await App.start();
  });

  after(async () => {
    await app?.stop();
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
});
