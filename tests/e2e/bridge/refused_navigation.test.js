// A navigation of the app page to another origin is refused and its address
// goes to the desktop's browser, while the app page stays on screen. The page
// keeps its page bridge: its calls are answered and its events reach it, after
// a plain link, a form aimed at the whole window and a `location` assignment
// alike. Until the bridge judged a page by its document rather than by its
// main frame's address, which names the refused address from then on, the
// page lost its commands and its events until it was loaded again.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';

import { App, waitFor } from '../support/app.js';
import { startForeignSite } from '../web-views/foreign-site.js';
import { profileWithRecordingBrowser } from '../web-views/system-browser.js';
import { openAppPage, probe } from './app-pages.js';

// One per navigation, each unlike any before, so that each is announced.
const APPEARANCES = [
  { mode: 'light', preference: 'light', canvas: '#fafbfc', surface: '#ffffff', strip: '#f0f1f2' },
  { mode: 'dark', preference: 'dark', canvas: '#0d1119', surface: '#161b22', strip: '#010409' },
  { mode: 'light', preference: 'light', canvas: '#f6f8fa', surface: '#ffffff', strip: '#eaeef2' },
];

// Each way away from the page, as a function body run in it with the
// foreign address as `address`, which ends in "?n=" and a number.
const NAVIGATIONS = [
  [
    'a plain link',
    `const link = document.createElement('a');
     link.href = address;
     link.textContent = 'away';
     document.body.append(link);
     link.click();`,
  ],
  [
    'a form aimed at the whole window',
    `const form = document.createElement('form');
     form.action = address;
     form.method = 'get';
     form.target = '_top';
     form.innerHTML = '<input type="hidden" name="n">';
     form.elements.n.value = new URL(address).searchParams.get('n');
     document.body.append(form);
     form.submit();`,
  ],
  ['a location assignment', 'location.href = address;'],
];

describe('the page bridge after a refused navigation', () => {
  let app;
  let site;
  let browser;

  before(async () => {
    site = await startForeignSite({ away: "report({ shown: location.href });" });
    browser = profileWithRecordingBrowser();
    app = await App.start({ home: browser.home });
    await openAppPage(app, 'main', 'setup.html');
    await app.evalIn(
      'main',
      `window.documentMark = 'the same document';
       // Without the page's theme object the page only listens: every theme
       // event heard is one this test caused.
       window.cadraTheme = undefined;
       window.themes = [];
       await window.__CADRA_HOST__.listen('cadra-theme', ({ payload }) => window.themes.push(payload));
       return true;`,
    );
  });

  after(async () => {
    await app?.stop();
    await site?.close();
    if (browser) rmSync(browser.home, { recursive: true, force: true });
  });

  for (const [index, [way, script]] of NAVIGATIONS.entries()) {
    it(`answers calls and delivers events after ${way}`, async () => {
      const address = site.url(`away?n=${index}`);
      // Without the user's gesture, a window gives the browser one address per interval.
      await browser.quiet();
      await app.evalIn('main', `const address = ${JSON.stringify(address)}; ${script} return true;`);
      await waitFor(() => browser.opened().includes(address), { what: `${address} in the browser` });
      await waitFor(() => probe(app, 'main', `return window.documentMark`), { what: 'the app page answering' });
      assert.equal(await app.evalIn('main', 'return window.documentMark'), 'the same document');
      assert.equal(site.reports.get('away'), undefined, 'the foreign page ran in the window');

      assert.deepEqual(await app.invoke('main', 'ios_build_number'), { ok: true, value: null });
      const appearance = APPEARANCES[index];
      const heard = await app.evalIn('main', 'return window.themes.length');
      assert.deepEqual(await app.invoke('main', 'appearance_set', { appearance }), { ok: true, value: null });
      // The tab strip answers a theme with an appearance of its own, which
      // is announced in turn: the event looked for is among the new ones.
      await waitFor(
        async () => (await app.evalIn('main', 'return window.themes')).slice(heard).includes(appearance.preference),
        { what: `the theme event after ${way}`, timeout: 5000 },
      );
    });
  }
});
