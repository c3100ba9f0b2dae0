// A web process whose page bridge link ends while it lives gets a new link:
// the window's pages, its tab strip and its new tabs keep reaching their
// commands. The link is ended from outside, as a failure would end it: the
// program's end of the socket is shut down (links.js).
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { App, waitFor } from '../support/app.js';
import { openAppPage } from './app-pages.js';
import { bridgeDescriptors, shutDown } from './links.js';

describe('a page bridge link that ends', () => {
  let app;

  before(async () => {
    app = await App.start();
    await openAppPage(app, 'main', 'setup.html');
  });

  after(async () => {
    await app?.stop();
  });

  it('is replaced, and the window keeps reaching its commands', async () => {
    for (const label of ['main', 'tab-strip-main']) {
      assert.deepEqual(await app.invoke(label, 'ios_build_number'), { ok: true, value: null }, label);
    }
    const ended = bridgeDescriptors(app.process.pid);
    assert.equal(ended.length, 1, 'one link for the one window');
    shutDown(app.process.pid, ended[0]);

    // A call already on its way when the link ended is rejected; later ones
    // go over the new link.
    for (const label of ['main', 'tab-strip-main']) {
      await waitFor(async () => (await app.invoke(label, 'ios_build_number')).ok, {
        what: `a call from ${label} over a new link`,
        timeout: 5000,
      });
    }
    // The program let go of the ended link: one link is left, the new one.
    await waitFor(() => bridgeDescriptors(app.process.pid).length === 1, { what: 'one link again' });

    assert.deepEqual(await app.invoke('main', 'macos_tabs_new'), { ok: true, value: null });
    const tab = await waitFor(
      async () =>
        (await app.windows())
          .flatMap((w) => w.webviews.map((v) => v.label))
          .find((l) => l.startsWith('tab-') && !l.startsWith('tab-strip-')),
      { what: 'the new tab' },
    );
    await openAppPage(app, tab, 'setup.html');
    assert.equal((await app.invoke(tab, 'macos_tabs_state')).ok, true);

    // Events reach the pages the web process had before the new link and the
    // one it made after.
    for (const label of ['main', tab]) {
      await app.evalIn(
        label,
        `window.cadraTheme = undefined;
         window.themes = [];
         await window.__CADRA_HOST__.listen('cadra-theme', ({ payload }) => window.themes.push(payload));
         return true;`,
      );
    }
    const answer = await app.invoke('main', 'appearance_set', {
      appearance: { mode: 'light', preference: 'light', canvas: '#fafbfc', surface: '#ffffff', strip: '#f0f1f2' },
    });
    assert.deepEqual(answer, { ok: true, value: null });
    for (const label of ['main', tab]) {
      const themes = await waitFor(async () => {
        const got = await app.evalIn(label, 'return window.themes');
        return got.length > 0 ? got : null;
      }, { what: `the theme event in ${label}`, timeout: 5000 });
      // The strip's page answers with an appearance of its own, which is
      // announced in turn; the first event is this one.
      assert.equal(themes[0], 'light', label);
    }
    assert.equal(app.process.exitCode, null, 'the program still runs');
  });
});
