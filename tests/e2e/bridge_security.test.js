// A page of another origin — in a frame of an app page, sandboxed, inside a
// sandboxed srcdoc frame, or navigated to at top level — must never run a
// command, read the invoke key or receive an event. The bridge's native
// function exists only in the main frame of app documents, where the bridge
// script takes it off the window at once: no other frame, not even one of
// the app's own origin, gets one.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, before, describe, it } from 'node:test';

import { App, sleep, waitFor } from './support/app.js';
import { profileWithRecordingBrowser } from './web-views/system-browser.js';

// Runs in the foreign page and reports what it could reach.
const ATTACK = `
(async () => {
  const results = {};
  const guess = '0123456789abcdefghij';
  async function attempt(name, init) {
    try {
      const response = await fetch('ipc://localhost/' + encodeURIComponent(name), init);
      if (response.type === 'opaque') return 'opaque';
      const text = await response.text();
      return response.ok ? 'ANSWERED ' + text : 'refused ' + text;
    } catch (error) {
      return 'blocked';
    }
  }
  for (const command of ['ios_build_number', 'plugin:file-download|save', 'plugin:opener|open_url']) {
    for (const [label, headers] of [['no key', { 'content-type': 'application/json' }], ['guessed key', { 'content-type': 'application/json', 'x-cadra-key': guess }]]) {
      results[command + ' ' + label] = await attempt(command, { method: 'POST', headers, body: '{"name":"x.txt","data":"","url":"https://example.com"}' });
    }
    results[command + ' no-cors'] = await attempt(command, { method: 'POST', mode: 'no-cors', body: '{}' });
  }
  results.hostGlobal = typeof window.__CADRA_HOST__;
  results.nativeGlobal = typeof window.__CADRA_IPC__;
  try { results.parentNative = typeof parent.__CADRA_IPC__; } catch (error) { results.parentNative = 'denied'; }
  try { results.topNative = typeof top.__CADRA_IPC__; } catch (error) { results.topNative = 'denied'; }
  results.messageHandlers = window.webkit && window.webkit.messageHandlers ? Object.keys(window.webkit.messageHandlers) : [];
  try { results.parentHost = typeof parent.__CADRA_HOST__; } catch (error) { results.parentHost = 'denied'; }
  results.keyLikeGlobals = Object.getOwnPropertyNames(window).filter((name) => {
    try { const value = window[name]; return typeof value === 'string' && value.length === 20; } catch { return false; }
  });
  results.appFrame = await new Promise((ok) => {
    const frame = document.createElement('iframe');
    frame.src = 'cadra://localhost/index.html';
    frame.onload = () => { try { ok('loaded:' + frame.contentWindow.location.href); } catch { ok('opaque'); } };
    frame.onerror = () => ok('error');
    setTimeout(() => ok('no load'), 2000);
    document.body.appendChild(frame);
  });
  await fetch('/report', { method: 'POST', body: JSON.stringify({ where: location.search.slice(1), results }) });
})();`;

function startForeignServer() {
  const reports = new Map();
  const served = [];
  const server = createServer((req, res) => {
    served.push(req.url);
    if (req.url === '/report') {
      let body = '';
      req.on('data', (d) => (body += d));
      req.on('end', () => {
        const report = JSON.parse(body);
        reports.set(report.where, report.results);
        res.end('ok');
      });
      return;
    }
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end(`<!doctype html><body><p>foreign</p><script>${ATTACK}</script></body>`);
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({ server, reports, served, port: server.address().port })));
}

function assertRefusedEverywhere(results) {
  for (const [attempt, outcome] of Object.entries(results)) {
    if (typeof outcome === 'string' && !['hostGlobal', 'parentHost', 'appFrame', 'nativeGlobal', 'parentNative', 'topNative'].includes(attempt)) {
      assert.ok(!outcome.startsWith('ANSWERED'), `${attempt}: ${outcome}`);
      if (outcome.startsWith('refused')) assert.match(outcome, /not allowed by ACL$/, attempt);
    }
  }
  assert.equal(results.hostGlobal, 'undefined');
  assert.equal(results.nativeGlobal, 'undefined');
  assert.notEqual(results.parentNative, 'function');
  assert.notEqual(results.topNative, 'function');
  assert.deepEqual(results.messageHandlers, []);
  assert.notEqual(results.parentHost, 'object');
  assert.deepEqual(results.keyLikeGlobals, []);
  assert.ok(!String(results.appFrame).startsWith('loaded:cadra'), `app page framed: ${results.appFrame}`);
}

describe('the page bridge refuses foreign pages', () => {
  let app;
  let foreign;
  const browser = profileWithRecordingBrowser();
  before(async () => {
    foreign = await startForeignServer();
    app = await App.start({ home: browser.home });
    await app.openPage('main', 'setup.html');
  });
  after(async () => {
    await app?.stop();
    foreign?.server.close();
  });

  for (const [where, markup] of [
    ['plain', (url) => `<iframe src="${url}?plain"></iframe>`],
    ['sandboxed', (url) => `<iframe sandbox="allow-scripts" src="${url}?sandboxed"></iframe>`],
    ['srcdoc', (url) => `<iframe sandbox="allow-scripts" srcdoc='<iframe src="${url}?srcdoc"></iframe>'></iframe>`],
  ]) {
    it(`in a ${where} frame of an app page`, async () => {
      const url = `http://127.0.0.1:${foreign.port}/attacker.html`;
      await app.evalIn('main', `document.body.insertAdjacentHTML('beforeend', ${JSON.stringify(markup(url))}); return true`);
      const results = await waitFor(() => foreign.reports.get(where), { what: `the ${where} report`, timeout: 20000 });
      assertRefusedEverywhere(results);
    });
  }

  it('in a frame of the app origin, which gets no bridge of its own', async () => {
    const seen = await app.evalIn(
      'main',
      `const results = {};
       for (const [name, attributes] of [['plain', ''], ['sandboxed', 'sandbox="allow-scripts allow-same-origin"']]) {
         const holder = document.createElement('div');
         holder.innerHTML = '<iframe ' + attributes + ' src="cadra://localhost/setup.html"></iframe>';
         const frame = holder.firstChild;
         await new Promise((ok) => { frame.onload = ok; document.body.appendChild(frame); });
         const inner = frame.contentWindow;
         results[name] = { native: typeof inner.__CADRA_IPC__, host: typeof inner.__CADRA_HOST__ };
         frame.remove();
       }
       results.top = { native: typeof window.__CADRA_IPC__, host: typeof window.__CADRA_HOST__ };
       return results;`,
    );
    assert.deepEqual(seen, {
      plain: { native: 'undefined', host: 'undefined' },
      sandboxed: { native: 'undefined', host: 'undefined' },
      top: { native: 'undefined', host: 'object' },
    });
  });

  it('while the app page itself still reaches its commands', async () => {
    assert.deepEqual(await app.invoke('main', 'plugin:event|listen', { event: 'x', handler: 1 }), { ok: true, value: 1 });
  });

  it('at top level, where an app web view never shows it', async () => {
    const address = `http://127.0.0.1:${foreign.port}/attacker.html?top`;
    await app.evalIn('main', `location.href = '${address}'; return true`);
    // The load is refused before it asks for anything: the address goes to
    // the desktop's browser and the app page stays.
    await waitFor(() => browser.opened().includes(address), { what: 'the address in the system browser' });
    await sleep(2000);
    assert.ok(!foreign.served.includes('/attacker.html?top'), 'the foreign page was asked for');
    assert.equal(foreign.reports.get('top'), undefined);
    assert.equal(await app.evalIn('main', 'return location.origin'), 'cadra://localhost');
  });
});
