// Downloads in the real program: a page of the app fetches files from a
// loopback server and saves files it made itself, and the bytes land in the
// Downloads folder of the program's home under unique names.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { App, waitFor } from '../support/app.js';
import { openAppPage, withinTime } from '../bridge/app-pages.js';
import { HeldResponse } from './held-response.js';
import { serveWebModules } from './web-modules.js';

/** Bytes that cover every value, made the same way in the page. */
function patternBytes(length) {
  return Buffer.from(Uint8Array.from({ length }, (_, i) => (i * 7919 + (i >> 8)) % 256));
}
const PATTERN_SOURCE = 'Uint8Array.from({ length }, (_, i) => (i * 7919 + (i >> 8)) % 256)';

describe('downloads in the real program', () => {
  let app;
  let modules;
  let files;
  /** @type {Map<string, import('node:http').RequestListener>} */
  const routes = new Map();
  let downloads;

  before(async () => {
    files = createServer((req, res) => {
      const route = routes.get(new URL(req.url, 'http://x').pathname);
      if (route) route(req, res);
      else res.writeHead(404, { 'content-type': 'text/plain' }).end('no such file');
    });
    await new Promise((ok) => files.listen(0, '127.0.0.1', ok));
    files.url = `http://127.0.0.1:${files.address().port}`;
    modules = await serveWebModules();
    app = await App.start();
    downloads = join(app.home, 'Downloads');
    await openAppPage(app, 'main', 'setup.html');
    await app.evalIn(
      'main',
      `window.downloads = await import(${JSON.stringify(`${modules.url}/api/downloads.js`)}); return true;`,
    );
  });

  after(async () => {
    await app?.stop();
    await modules?.close();
    files?.closeAllConnections();
    await new Promise((ok) => (files ? files.close(ok) : ok()));
  });

  it('downloads a file with progress on its channel, the first message right after the first piece', async () => {
    assert.equal(existsSync(downloads), false, 'the Downloads folder starts missing');
    const body = randomBytes(256 * 1024);
    const held = new HeldResponse(body, { firstPiece: 1000, pause: 40 });
    routes.set('/reports/q3.bin', held.handle);

    await app.evalIn(
      'main',
      `const host = window.__CADRA_HOST__;
       const transfer = (window.transfer = { messages: [], began: performance.now() });
       const channel = host.channel((message) => transfer.messages.push(message));
       transfer.answer = host
         .invoke('plugin:file-download|download', {
           url: ${JSON.stringify(`${files.url}/reports/q3.bin`)},
           name: 'q3.bin',
           mime: 'application/octet-stream',
           onProgress: channel,
         })
         .then(
           (value) => ({ ok: true, value, keys: Object.keys(value), elapsed: performance.now() - transfer.began }),
           (value) => ({ ok: false, value }),
         );
       return true;`,
    );
    await withinTime(held.started, 15000, 'the request of the download');
    // The server holds everything after the first piece: the page must hear
    // of that piece now, not when the transfer ends.
    const early = await waitFor(
      () => app.evalIn('main', 'return window.transfer.messages.length ? window.transfer.messages : null'),
      { what: 'the first progress message' },
    );
    assert.equal(early.length, 1);
    assert.ok(early[0].loaded > 0 && early[0].loaded <= 1000, `first message ${JSON.stringify(early[0])}`);
    assert.equal(early[0].total, body.length);

    // There is no cancel command here; asking for one leaves the transfer running.
    const cancel = await app.invoke('main', 'plugin:file-download|cancel');
    assert.deepEqual(cancel, { ok: false, value: 'Command cancel not found' });
    assert.equal(await app.evalIn('main', 'return await window.downloads.cancelNativeDownload()'), null);

    held.release();
    const { answer, messages } = await app.evalIn(
      'main',
      'const answer = await window.transfer.answer; return { answer, messages: window.transfer.messages };',
    );
    assert.deepEqual(answer.value, { status: 'saved', path: join(downloads, 'q3.bin') });
    assert.deepEqual(answer.keys, ['status', 'path']);
    assert.ok(readFileSync(answer.value.path).equals(body), 'the saved bytes are the served bytes');

    assert.ok(messages.length >= 3, `${messages.length} progress messages`);
    for (const [i, message] of messages.entries()) {
      assert.deepEqual(Object.keys(message), ['loaded', 'total']);
      assert.equal(message.total, body.length);
      assert.ok(message.loaded <= body.length);
      if (i > 0) assert.ok(message.loaded > messages[i - 1].loaded, `message ${i} went back`);
    }
    // At most one message per 200 ms: every message was sent while the call ran.
    assert.ok((messages.length - 1) * 200 <= answer.elapsed, `${messages.length} messages in ${answer.elapsed} ms`);
  });

  it('saves under numbered names once a name is taken, by the save command and by a download', async () => {
    const length = 70_000;
    const expected = patternBytes(length);
    routes.set('/diagram.png', (req, res) => {
      res.writeHead(200, { 'content-type': 'image/png', 'content-length': expected.length }).end(expected);
    });
    // The Base64 text is made without a Blob, so that this case checks the
    // command alone.
    const results = await app.evalIn(
      'main',
      `const host = window.__CADRA_HOST__;
       const length = ${length};
       const bytes = ${PATTERN_SOURCE};
       let binary = '';
       for (let i = 0; i < bytes.length; i += 8192) binary += String.fromCharCode(...bytes.subarray(i, i + 8192));
       const save = (name, data) => host.invoke('plugin:file-download|save', { name, mime: 'image/png', data });
       const first = await save('diagram.png', btoa(binary));
       const second = await save('diagram.png', btoa(binary));
       const fractions = [];
       const third = await window.downloads.downloadFile(
         { url: ${JSON.stringify(`${files.url}/diagram.png`)}, name: 'diagram.png', contentType: 'image/png' },
         (fraction) => fractions.push(fraction),
       );
       const outside = await save('../../outside.txt', btoa('not here'));
       const empty = await save('empty.txt', '');
       return { first, second, third, fractions, outside, empty };`,
    );
    assert.deepEqual(results.first, { status: 'saved', path: join(downloads, 'diagram.png') });
    assert.deepEqual(results.second, { status: 'saved', path: join(downloads, 'diagram (1).png') });
    assert.deepEqual(results.third, { status: 'saved', path: join(downloads, 'diagram (2).png') });
    for (const name of ['diagram.png', 'diagram (1).png', 'diagram (2).png']) {
      assert.ok(readFileSync(join(downloads, name)).equals(expected), name);
    }
    assert.ok(results.fractions.length >= 1);
    for (const [i, fraction] of results.fractions.entries()) {
      assert.ok(fraction > 0 && fraction <= 1, `fraction ${fraction}`);
      if (i > 0) assert.ok(fraction > results.fractions[i - 1]);
    }
    // A name that reaches out of the folder keeps only its last segment.
    assert.deepEqual(results.outside, { status: 'saved', path: join(downloads, 'outside.txt') });
    assert.equal(existsSync(join(app.home, 'outside.txt')), false);
    assert.deepEqual(results.empty, { status: 'saved', path: join(downloads, 'empty.txt') });
    assert.equal(readFileSync(join(downloads, 'empty.txt')).length, 0);
  });

  // The helper reads the blob through the engine's blob loader before it
  // calls the save command; a page of the app must be able to read its own
  // blobs for this to work at all.
  it('saves a generated blob through the page helper', async () => {
    const length = 5000;
    const answer = await app.evalIn(
      'main',
      `const length = ${length};
       const blob = new Blob([${PATTERN_SOURCE}], { type: 'image/svg+xml' });
       return await window.downloads.saveGeneratedFile(blob, 'chart.svg').then(
         (value) => ({ ok: true, value }),
         (error) => ({ ok: false, value: String(error) }),
       );`,
    );
    assert.deepEqual(answer, { ok: true, value: { status: 'saved', path: join(downloads, 'chart.svg') } });
    assert.ok(readFileSync(join(downloads, 'chart.svg')).equals(patternBytes(length)));
  });

  it('refuses bad downloads and saves with their texts and leaves no file', async () => {
    const download = 'plugin:file-download|download';
    const cases = [
      [download, { url: `${files.url}/missing.txt`, name: 'refused-404.txt' }, 'HTTP status client error (404 Not Found)'],
      [download, { url: 'http://example.com/file.txt', name: 'refused-http.txt' }, 'Downloads require an HTTPS URL'],
      [download, { url: 'http://127.0.0.2/file.txt', name: 'refused-loopback.txt' }, 'Downloads require an HTTPS URL'],
      [download, { url: 'reports/q3.bin', name: 'refused-relative.txt' }, 'Invalid download URL'],
      ['plugin:file-download|save', { name: 'refused-data.txt', data: 'a-b_' }, 'Invalid file data'],
    ];
    for (const [command, args, text] of cases) {
      const answer = await app.evalIn(
        'main',
        `const host = window.__CADRA_HOST__;
         const args = ${JSON.stringify(args)};
         if (args.url) args.onProgress = host.channel(() => {});
         return await host.invoke(${JSON.stringify(command)}, args).then(
           (value) => ({ ok: true, value }),
           (value) => ({ ok: false, value }),
         );`,
      );
      assert.deepEqual(answer, { ok: false, value: text }, `${command} ${JSON.stringify(args)}`);
    }
    assert.deepEqual(readdirSync(downloads).filter((name) => name.startsWith('refused')), []);
  });
});
