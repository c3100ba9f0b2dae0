// Calls of any size the page can hold cross the page bridge of the real
// program, and a call the program will not take is refused on its own: the
// window's bridge stays up for the page, its tab strip and its new tabs.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createReadStream, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { App, waitFor } from '../support/app.js';
import { openAppPage } from './app-pages.js';
import { startInlineProbe, statusBytes } from './inline-probe.js';

const MiB = 1024 * 1024;
const SAVE_BYTES = 256 * MiB;
// The same bytes are made in the page and here.
const pattern = (i) => (i * 7919 + (i >> 8)) & 255;

function expectedDigest(length) {
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i++) bytes[i] = pattern(i);
  return createHash('sha256').update(bytes).digest('hex');
}

async function fileDigest(path) {
  const hash = createHash('sha256');
  for await (const chunk of createReadStream(path)) hash.update(chunk);
  return hash.digest('hex');
}

/** The labels of every web view the program shows. */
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

  // A save of 256 MiB, while another window calls an inline command over
  // and over: the program's main thread must answer it throughout (its
  // longest round trip was the time the whole text took to parse there),
  // and the program must not hold the text several times over.
  it('saves a generated file of 256 MiB sent as one Base64 text without holding the program', async (t) => {
    const other = await startInlineProbe(app);
    const pid = app.process.pid;
    const residentBefore = statusBytes(pid, 'VmRSS');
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
      300000,
    );
    const peakGrowth = statusBytes(pid, 'VmHWM') - residentBefore;
    const probe = await other.stop();
    assert.equal(result.ok, true, JSON.stringify(result.value));
    const path = join(app.home, 'Downloads', 'generated.bin');
    assert.deepEqual(result.value, { status: 'saved', path });
    assert.equal(statSync(path).size, SAVE_BYTES);
    assert.equal(await fileDigest(path), expectedDigest(SAVE_BYTES));
    t.diagnostic(
      `save of ${SAVE_BYTES} bytes (${result.chars} Base64 characters): ${Math.round(result.ms)} ms; ` +
        `another window's longest round trip meanwhile ${Math.round(probe.longest)} ms over ${probe.calls} calls; ` +
        `program peak memory +${Math.round(peakGrowth / MiB)} MiB (${(peakGrowth / SAVE_BYTES).toFixed(2)}x the file)`,
    );
    // Bounds far from the goals, which bench/bridge/large-save.mjs measures:
    // they catch a main thread held for seconds (the parse took 5-9 s) and a
    // text held several times over (5.3x), even on a slow, busy machine.
    assert.ok(probe.calls > 0);
    assert.ok(probe.longest < 2000, `another window waited ${Math.round(probe.longest)} ms for an inline command`);
    assert.ok(peakGrowth <= 3 * SAVE_BYTES, `the program's peak grew by ${Math.round(peakGrowth / MiB)} MiB`);

    // Closing its only tab closes the other window; the script's answer may
    // go with the page.
    await app
      .evalIn(other.label, `window.__CADRA_HOST__.invoke('macos_tabs_close', {}).catch(() => {}); return true;`)
      .catch(() => {});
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

  // With an address-space limit on the program (as `ulimit -v` or strict
  // overcommit would set), a call of 1 GiB cannot be held: that call is
  // refused, and the program and the page's bridge go on.
  it('refuses a call whose memory cannot be had, and the program goes on', async () => {
    const pid = app.process.pid;
    const limit = statusBytes(pid, 'VmSize') + 768 * MiB;
    execFileSync('prlimit', ['--pid', String(pid), `--as=${limit}:`]);
    let answers;
    try {
      answers = await app.control.request(
        'eval',
        {
          label: 'main',
          script: `const host = window.__CADRA_HOST__;
            const attempt = (body) => host.invoke('ios_build_number', body).then(
              (value) => ({ ok: true, value }), (value) => ({ ok: false, value }));
            return { large: await attempt(new Uint8Array(1 << 30)), after: await attempt({}) };`,
        },
        120000,
      );
    } finally {
      if (app.process.exitCode === null && app.process.signalCode === null) {
        execFileSync('prlimit', ['--pid', String(pid), '--as=unlimited:']);
      }
    }
    assert.deepEqual(answers, {
      large: { ok: false, value: 'Command ios_build_number could not be received: out of memory' },
      after: { ok: true, value: null },
    });
    assert.equal(app.process.exitCode, null);
    await answersEverywhere('after the refused call');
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
