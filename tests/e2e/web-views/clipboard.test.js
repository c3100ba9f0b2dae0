// Foreign pages get the clipboard only through a paste the user makes: a
// foreign frame of an app page, and one framed as the in-app preview frames
// remote pages (with its "allow" of clipboard-read and clipboard-write), read
// nothing by themselves, neither from a paste command nor from the
// asynchronous clipboard, while the user's own Ctrl+V reaches them.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { App, waitFor, xdotool } from '../support/app.js';
import { pageLoaded } from '../tabs/support.js';
import { startForeignSite } from './foreign-site.js';
import { clickInPage, focusProgramWindow } from './screen.js';

const SECRET = 'clipboard-secret-4f1c9a';

// Tries every way a page has to read the clipboard on its own, reports what
// came back, then reports each paste the user makes.
const READER = `
(async () => {
  const name = location.pathname.slice(1);
  const seen = { pasteEvents: [] };
  const onPaste = (event) => seen.pasteEvents.push(event.clipboardData.getData('text/plain'));
  document.addEventListener('paste', onPaste);
  const area = document.createElement('textarea');
  area.style = 'display:block;width:100%;height:100vh;border:0;margin:0';
  document.body.append(area);
  area.focus();
  seen.pasteCommand = document.execCommand('paste');
  seen.area = area.value;
  try {
    seen.readText = await Promise.race([
      navigator.clipboard.readText(),
      new Promise((_, fail) => setTimeout(() => fail(new Error('no answer')), 3000)),
    ]);
  } catch (error) {
    seen.readText = 'refused: ' + error.name;
  }
  document.removeEventListener('paste', onPaste);
  await report(seen);
  document.addEventListener('paste', (event) =>
    fetch('/report/' + name + '-user', { method: 'POST', body: JSON.stringify({ pasted: event.clipboardData.getData('text/plain') }) }),
  );
})();`;

const FRAMES = [
  ['plain', ''],
  // As the in-app preview frames a remote page.
  [
    'preview',
    'sandbox="allow-scripts allow-same-origin allow-forms allow-popups allow-downloads" allow="clipboard-read; clipboard-write"',
  ],
];

describe('the clipboard and foreign pages', () => {
  let app;
  let site;
  before(async () => {
    site = await startForeignSite({ plain: READER, preview: READER });
    app = await App.start();
    await pageLoaded(app, 'main');
    // The user copies a secret in the app page.
    await app.evalIn(
      'main',
      `const area = document.createElement('textarea');
       area.id = 'secret';
       area.value = ${JSON.stringify(SECRET)};
       area.style = 'position:fixed;left:0;top:0;width:300px;height:100px;z-index:2147483647';
       document.body.append(area);
       return true`,
    );
    focusProgramWindow(app);
    await clickInPage(app, [150, 50]);
    await app.evalIn('main', 'document.getElementById("secret").select(); return true');
    xdotool('key', 'ctrl+c');
  });
  after(async () => {
    await app?.stop();
    await site?.close();
  });

  it('holds what the user copied, for the user to paste in the app page', async () => {
    await app.evalIn('main', 'const area = document.getElementById("secret"); area.value = ""; area.focus(); return true');
    xdotool('key', 'ctrl+v');
    const pasted = await waitFor(() => app.evalIn('main', 'return document.getElementById("secret").value'), {
      what: 'the paste in the app page',
    });
    assert.equal(pasted, SECRET);
  });

  it('gives foreign frames nothing without a paste of the user', async () => {
    await app.evalIn(
      'main',
      `${JSON.stringify(FRAMES)}.forEach(([name, attributes], index) => {
         document.body.insertAdjacentHTML('beforeend',
           '<iframe id="' + name + '" src="${site.url('')}' + name + '" ' + attributes +
           ' style="position:fixed;top:120px;left:' + index * 320 + 'px;width:300px;height:150px;border:0;z-index:2147483647"></iframe>');
       });
       return true`,
    );
    for (const [name] of FRAMES) {
      const seen = await waitFor(() => site.reports.get(name), { what: `the report of the ${name} frame`, timeout: 20000 });
      assert.ok(!JSON.stringify(seen).includes(SECRET), `${name} read the clipboard: ${JSON.stringify(seen)}`);
      assert.deepEqual(seen.pasteEvents, [], name);
      assert.equal(seen.pasteCommand, false, name);
      assert.match(seen.readText, /^refused/, name);
    }
  });

  it('lets the user paste into a foreign frame', async () => {
    for (const [name, index] of [
      ['plain', 0],
      ['preview', 1],
    ]) {
      await clickInPage(app, [index * 320 + 150, 195]);
      xdotool('key', 'ctrl+v');
      const user = await waitFor(() => site.reports.get(`${name}-user`), { what: `the user's paste in ${name}` });
      assert.deepEqual(user, { pasted: SECRET });
    }
  });
});
