import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { App } from './support/app.js';

describe('commands through the page bridge', () => {
  let app;
  before(async () => {
    app = await App.start();
    await app.openPage('main', 'setup.html');
  });
  after(() => app?.stop());

  it('answers the zoom commands with their four texts', async () => {
    const cases = [
      ['macos_set_zoom', 0.75, 'This zoom command is only available on macOS'],
      ['macos_set_zoom', 2.01, 'Zoom must be between 75% and 200%'],
      ['mobile_set_zoom', 1.4, 'Native mobile page zoom is only available on iOS'],
      ['mobile_set_zoom', 0.89, 'Mobile zoom must be between 90% and 140%'],
    ];
    for (const [command, scale, text] of cases) {
      assert.deepEqual(await app.invoke('main', command, { scale }), { ok: false, value: text }, `${command} ${scale}`);
    }
  });

  it('answers ios_build_number with null, even for a raw body', async () => {
    assert.deepEqual(await app.invoke('main', 'ios_build_number'), { ok: true, value: null });
    const raw = await app.evalIn(
      'main',
      `return await window.__CADRA_HOST__.invoke('ios_build_number', new Uint8Array([1, 2, 3]), { headers: { 'x-seq': '0' } })`,
    );
    assert.equal(raw, null);
  });

  it('refuses and reports unknown commands with the texts of the capability', async () => {
    const cases = [
      ['plugin:file-download|cancel', 'Command cancel not found'],
      ['plugin:window|set_title', 'Command plugin:window|set_title not allowed by ACL'],
      ['plugin:push|register', 'Command plugin:push|register not allowed by ACL'],
      ['plugin:log|log', 'Command plugin:log|log not allowed by ACL'],
      ['Macos_tabs_new', 'Command Macos_tabs_new not found'],
      ['plugin:opener|open_url', 'Not allowed to open url mailto:someone@example.com'],
    ];
    for (const [command, text] of cases) {
      const args = command.includes('opener') ? { url: 'mailto:someone@example.com' } : {};
      assert.deepEqual(await app.invoke('main', command, args), { ok: false, value: text }, command);
    }
  });

  it('answers the framework commands the pages rely on', async () => {
    assert.deepEqual(await app.invoke('main', 'plugin:app|name'), { ok: true, value: 'Cadra' });
    assert.deepEqual(await app.invoke('main', 'plugin:app|version'), { ok: true, value: '2.0.2' });
    assert.deepEqual(await app.invoke('main', 'plugin:app|identifier'), { ok: true, value: 'com.velquor.app' });
  });

  it('gives every sub-frame the frame script, which stays idle at top level', async () => {
    const seen = await app.evalIn(
      'main',
      `const frame = document.createElement('iframe');
       frame.srcdoc = '<p>inner</p>';
       await new Promise((ok) => { frame.onload = ok; document.body.appendChild(frame); });
       const inner = frame.contentWindow.__cadraBrowserFrame === true;
       frame.remove();
       return { inner, top: window.__cadraBrowserFrame === true };`,
    );
    assert.deepEqual(seen, { inner: true, top: false });
  });

  it('answers two task calls sent back to back', async () => {
    const answers = await app.evalIn(
      'main',
      `const host = window.__CADRA_HOST__;
       const settle = (p) => p.then((value) => ({ ok: true, value }), (value) => ({ ok: false, value }));
       return await Promise.all([
         settle(host.invoke('macos_tabs_select', { id: 'main' })),
         settle(host.invoke('macos_tabs_select', { id: 'main' })),
       ]);`,
    );
    assert.equal(answers.length, 2);
    for (const answer of answers) assert.ok('ok' in answer);
  });

  // A name that only starts like a command (a query, a fragment, an escape)
  // is answered under the name the page sent, and nothing runs: an
  // application command's name is not found, a plugin command's is refused.
  it('takes command names as sent, without cutting or decoding them', async () => {
    const webviewsBefore = (await app.windows())[0].webviews.length;
    for (const name of ['macos_tabs_new#x', 'macos_tabs_new?x=1', 'macos%5Ftabs_new', 'macos_tabs_new%23', 'macos_tabs_new/', 'plugin%3Aapp%7Cname']) {
      assert.deepEqual(await app.invoke('main', name), { ok: false, value: `Command ${name} not found` }, name);
    }
    for (const name of ['plugin:app|name#x', 'plugin:app|name?x', 'plugin:app%7Cname']) {
      assert.deepEqual(await app.invoke('main', name), { ok: false, value: `Command ${name} not allowed by ACL` }, name);
    }
    assert.equal((await app.windows())[0].webviews.length, webviewsBefore);
  });

  it('hands a payload that is not an object to the command, which names the missing key', async () => {
    for (const payload of ['[1]', '"id"', '7', 'null']) {
      const answer = await app.evalIn(
        'main',
        `return await window.__CADRA_HOST__.invoke('macos_tabs_select', ${payload}).then(
           (value) => ({ ok: true, value }), (value) => ({ ok: false, value }))`,
      );
      assert.deepEqual(answer, { ok: false, value: 'command macos_tabs_select missing required key id' }, payload);
    }
  });
});
