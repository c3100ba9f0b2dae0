// The media listener of the real program: a sealed 300 MiB file in the
// development service, read through the page's media listener with curl,
// whole and by ranges, and again from the attachments cache.
//
// These tests need the native media commands (preview_start in mode "media",
// media_write, media_sink and the socket commands); a build without them skips
// the tests and says so.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash, randomBytes, randomInt } from 'node:crypto';
import net from 'node:net';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { startDevService } from '../../../tools/dev-service/service.js';
import { uploadFile } from '../../../tools/dev-service/upload.js';
import { App, sleep } from '../support/app.js';
import { loadMediaModules, servePageModules } from './page-modules.js';

const run = promisify(execFile);
const MiB = 1024 * 1024;
const FILE_KEY = 'files/media/big.bin';
const ANDROID_AGENT = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 Mobile Safari/537.36';

let service;
let modules;
let app;
/** Why the tests cannot run on this build, or null. */
let unavailable = null;
let source;
/** @type {string} */
let url;

const sha256 = (data) => createHash('sha256').update(data).digest('hex');

/** Runs curl and answers its output as bytes. */
async function curl(...args) {
  const { stdout } = await run('curl', ['--silent', '--show-error', '--noproxy', '*', '--max-time', '600', ...args], {
    encoding: 'buffer',
    maxBuffer: 400 * MiB,
  });
  return stdout;
}

/** A fresh media URL of the big file from the app's page. */
function mediaUrl() {
  return app.evalIn('main', `return window.media.mediaUrlFor(await window.media.storage.fileInfo(${JSON.stringify(FILE_KEY)}));`);
}

before(async () => {
  service = await startDevService({ port: 0 });
  modules = await servePageModules();
  app = await App.start();
  const probe = await app.invoke('main', 'media_sink');
  if (!probe.ok && /is not available in this build/.test(String(probe.value))) {
    unavailable = `the native media commands are not in this build (${probe.value})`;
    return;
  }
  source = randomBytes(300 * MiB);
  await uploadFile({ service: service.address, accountKey: service.accountKey, key: FILE_KEY, data: source, name: 'big.bin' });
  await loadMediaModules(app, modules.url, service);
  url = await mediaUrl();
});
after(async () => {
  await app?.stop();
  await modules?.close();
  await service?.close();
});

describe('media listener in the app', () => {
  // The end of the client's side reaches the page as an event of its own,
  // usually with the request, sometimes a few milliseconds later: the page may
  // have begun its answer by then, but it never completes it.
  it('never completes an answer to a client that half-closes after its request, and closes its socket', async (t) => {
    if (unavailable) return t.skip(unavailable);
    const { port, pathname } = new URL(url);
    const received = await new Promise((resolve, reject) => {
      const socket = net.connect(Number(port), '127.0.0.1');
      const chunks = [];
      const timer = setTimeout(() => reject(new Error('the socket was not closed')), 15000);
      socket.on('data', (chunk) => chunks.push(chunk));
      socket.on('error', () => {});
      socket.on('close', () => {
        clearTimeout(timer);
        resolve(Buffer.concat(chunks));
      });
      socket.end(`GET ${pathname} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`);
    });
    assert.ok(received.length < source.length, `${received.length} bytes arrived`);
  });

  it('answers 404 to a request for another host, and serves localhost', async (t) => {
    if (unavailable) return t.skip(unavailable);
    const { port } = new URL(url);
    const status = (host) => curl('--output', '/dev/null', '--write-out', '%{http_code}', '--header', `Host: ${host}`, '--range', '0-9', url);
    assert.equal(String(await status(`evil.example:${port}`)), '404');
    assert.equal(String(await status(`127.0.0.1:${Number(port) + 1}`)), '404');
    assert.equal(String(await status(`localhost:${port}`)), '206');
  });

  it('serves a sealed 300 MiB file whole, byte for byte', async (t) => {
    if (unavailable) return t.skip(unavailable);
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/m\/[0-9a-f]{32}$/);
    const whole = await curl(url);
    assert.equal(whole.length, source.length);
    assert.equal(sha256(whole), sha256(source));
  });

  it('serves 50 random ranges, byte for byte', async (t) => {
    if (unavailable) return t.skip(unavailable);
    for (let i = 0; i < 50; i++) {
      const start = randomInt(source.length);
      const end = Math.min(source.length - 1, start + randomInt(4 * MiB));
      const part = await curl('--range', `${start}-${end}`, url);
      assert.ok(part.equals(source.subarray(start, end + 1)), `range ${start}-${end}`);
    }
  });

  it('reads the file again from the attachments cache without storage reads', async (t) => {
    if (unavailable) return t.skip(unavailable);
    // The attachments cache reads each window's blob before it stores it.
    const blobs = await app.evalIn(
      'main',
      'try { return (await new Blob([new Uint8Array(4)]).arrayBuffer()).byteLength === 4; } catch (error) { return error.message; }',
    );
    assert.equal(blobs, true, 'app pages must be able to read their own blobs');
    // Windows are written to the cache after their last record arrived.
    await sleep(3000);
    await app.evalIn('main', 'window.media.closeViewerMedia(); return true;');
    const readsBefore = service.store.reads;
    const again = await curl(await mediaUrl());
    assert.equal(sha256(again), sha256(source));
    assert.equal(service.store.reads - readsBefore, 0);
  });

  it('writes through the media sink when the page is an Android one', async (t) => {
    if (unavailable) return t.skip(unavailable);
    await app.evalIn(
      'main',
      `Object.defineProperty(navigator, 'userAgent', { get: () => ${JSON.stringify(ANDROID_AGENT)}, configurable: true }); return true;`,
    );
    try {
      const start = 5 * MiB + 123;
      const part = await curl('--range', `${start}-${start + 3 * MiB}`, await mediaUrl());
      assert.ok(part.equals(source.subarray(start, start + 3 * MiB + 1)));
      const refused = await app.evalIn(
        'main',
        `try { await window.media.writeMediaPiece('00000000-0000-4000-8000-000000000000', 0, new Uint8Array([1])); return null; }
         catch (error) { return error.message; }`,
      );
      assert.equal(refused, 'Media write failed');
    } finally {
      await app.evalIn('main', 'delete navigator.userAgent; return true;');
    }
  });
});
