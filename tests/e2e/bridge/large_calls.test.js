// Calls of any size the page can hold cross the page bridge of the real
// program, and a call the program will not take is refused on its own: the
// window's bridge stays up for the page, its tab strip and its new tabs.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { App, waitFor } from '../support/app.js';
import { openAppPage } from './app-pages.js';

const SAVE_BYTES = 68 * 1024 * 1024;
// The same bytes are made in the page and here.
const pattern = (i) => (i * 7919 + (i >> 8)) & 255;

function expectedDigest(length) {
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i++) bytes[i] = pattern(i);
  return createHash('sha256').update(bytes).digest('hex');
}

async function webviewLabels(app) {
  return (await app.windows()).flatMap((window) => window.webviews.map((view) => view.label));
}

describe('calls of any size on the page bridge', () => {
  let app;

  before(async () => {
    app = await App.start();
    await openAppPage(app, 'main', 'setup.html');
  });

  after(async () => {
    await app?.stop();
  });

  async function answersEverywhere(what) {
    for (const label of ['main', 'tab-strip-main']) {
      assert.deepEqual(await app.invoke(label, 'ios_build_number'), { ok: true, value: null }, `${label} ${what}`);
    }
  }

  it('saves a generated file of 68 MiB sent as one Base64 text, and the window keeps its bridge', async (t) => {
    const result = await app.control.request(
      'eval',
      {
        label: 'main',
        script: `const bytes = new Uint8Array(${SAVE_BYTES});
          const pattern = ${pattern.toString()};
          for (let i = 0; i < bytes.length; i++) bytes[i] = pattern(i);
          const url = await new Promise((ok, fail) => {
            const reader = new FileReader();
            reader.onload = () => ok(reader.result);
            reader.onerror = () => fail(reader.error);
            reader.readAsDataURL(new Blob([bytes]));
          });
          const data = url.slice(url.indexOf(',') + 1);
          const began = performance.now();
          try {
            const value = await window.__CADRA_HOST__.invoke('plugin:file-download|save', { name: 'generated.bin', data });
            return { ok: true, value, ms: performance.now() - began, chars: data.length };
          } catch (error) {
            return { ok: false, value: error, ms: performance.now() - began };
          }`,
      },
      120000,
    );
    assert.equal(result.ok, true, JSON.stringify(result.value));
    const path = join(app.home, 'Downloads', 'generated.bin');
    assert.deepEqual(result.value, { status: 'saved', path });
    assert.equal(statSync(path).size, SAVE_BYTES);
    assert.equal(createHash('sha256').update(readFileSync(path)).digest('hex'), expectedDigest(SAVE_BYTES));
    t.diagnostic(`save of ${SAVE_BYTES} bytes (${result.chars} Base64 characters): ${Math.round(result.ms)} ms`);

    await answersEverywhere('after the save');
    const before = new Set(await webviewLabels(app));
    assert.deepEqual(await app.invoke('main', 'macos_tabs_new'), { ok: true, value: null });
    const tab = await waitFor(
      async () => (await webviewLabels(app)).find((name) => !before.has(name) && name.startsWith('tab-')),
      { what: 'the new tab' },
    );
    await openAppPage(app, tab, 'setup.html');
    assert.deepEqual(await app.invoke(tab, 'macos_tabs_state').then((answer) => answer.ok), true);
    await app.invoke('main', 'macos_tabs_close', { id: tab });
  });

  // A large body is sent from where the page holds it: a small call made
  // right behind it waits its turn and answers. The engine keeps a buffer
  // read this way from being given away, but a resizable one may still
  // shrink while it is sent; the call cannot be finished then: the link
  // ends, its calls are rejected, and the page goes on over a new one.
  it('answers a call behind a large one, and survives a body that shrinks under way', async () => {
    const result = await app.control.request(
      'eval',
      {
        label: 'main',
        script: `const host = window.__CADRA_HOST__;
          const outcome = (call) => call.then((value) => ({ ok: true, value }), (error) => ({ ok: false, value: String(error) }));
          const headers = { 'x-stream': 's', 'x-seq': '0' };
          const kept = new Uint8Array(64 << 20).fill(7);
          const behind = await Promise.all([
            outcome(host.invoke('ios_build_number', kept, { headers })),
            outcome(host.invoke('ios_build_number')),
          ]);
          const buffer = new ArrayBuffer(64 << 20, { maxByteLength: 64 << 20 });
          const shrinking = new Uint8Array(buffer).fill(9);
          const cut = [outcome(host.invoke('ios_build_number', shrinking, { headers })), outcome(host.invoke('ios_build_number'))];
          buffer.resize(1 << 20);
          return { behind, cut: await Promise.all(cut) };`,
      },
      120000,
    );
    const answered = { ok: true, value: null };
    assert.deepEqual(result.behind, [answered, answered]);
    const closed = { ok: false, value: 'The page bridge has closed' };
    assert.deepEqual(result.cut, [closed, closed]);
    await waitFor(async () => (await app.invoke('main', 'ios_build_number')).ok, { what: 'a new link', timeout: 5000 });
    await answersEverywhere('after a body shrank');
  });

  it('refuses a raw call whose headers do not fit their length fields with its own error, and stays up', async () => {
    const answers = await app.evalIn(
      'main',
      `const host = window.__CADRA_HOST__;
       const body = new Uint8Array(16);
       const attempt = (headers) => host.invoke('ios_build_number', body, { headers }).then(
         (value) => ({ ok: true, value }), (value) => ({ ok: false, value }));
       const many = {};
       for (let i = 0; i < 65536; i++) many['x-h' + i] = '1';
       return {
         longName: await attempt({ ['x-' + 'n'.repeat(65534)]: '1' }),
         longestName: await attempt({ ['x-' + 'n'.repeat(65533)]: '1' }),
         manyHeaders: await attempt(many),
         after: await attempt({ 'x-stream': 's', 'x-seq': '0' }),
       };`,
    );
    assert.deepEqual(answers.longName, {
      ok: false,
      value: 'Command ios_build_number has a header name longer than 65535 bytes',
    });
    assert.deepEqual(answers.longestName, { ok: true, value: null });
    assert.deepEqual(answers.manyHeaders, { ok: false, value: 'Command ios_build_number has more than 65535 headers' });
    assert.deepEqual(answers.after, { ok: true, value: null });
    await answersEverywhere('after the refused calls');
  });
});
