// The media service worker in Chromium: a sealed WebM clip plays in a real
// video element from a "__media/" URL and seeks to its middle; fetches get the
// media server's answers; a download navigation is answered by the first
// window; complete windows come back from the attachments cache.

import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { after, before, describe, it } from 'node:test';
import { launchBrowser } from '../../support/browser.js';
import { openMediaPage, serveMediaSite, startService, storeSealed } from './fixtures.js';
import { encodeClip } from './webm.js';

const MiB = 1024 * 1024;
const CLIP_SECONDS = 20;

let browser;
let context;
let site;
let service;
let page;
let clip;
const large = randomBytes(20 * MiB + 12345);

const sha256 = (data) => createHash('sha256').update(data).digest('hex');

before(async () => {
  site = await serveMediaSite();
  service = await startService();
  browser = await launchBrowser();
  context = await browser.newContext({ acceptDownloads: true });
  page = await openMediaPage(context, site.url, service);
  clip = await encodeClip(page, { seconds: CLIP_SECONDS });
  await storeSealed(service, 'files/clip/clip.webm', clip, 'Clip.webm');
  await storeSealed(service, 'files/large/data.bin', large, 'Data.bin');
  await storeSealed(service, 'files/notes.txt', Buffer.from('hello media'), 'Notes.txt');
  await page.evaluate(async () => {
    window.digest = async (buffer) =>
      Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', buffer)), (b) => b.toString(16).padStart(2, '0')).join('');
  });
});
after(async () => {
  await browser?.close();
  await service?.close();
  await site?.close();
});

describe('media service worker', () => {
  it('takes control of the page and hands out "__media/" URLs', async () => {
    const result = await page.evaluate(async () => {
      const registered = await window.media.registerMediaWorker();
      const info = await window.media.storage.fileInfo('files/notes.txt');
      return { registered, controlled: !!navigator.serviceWorker.controller, url: await window.media.mediaUrlFor(info) };
    });
    assert.equal(result.registered, true);
    assert.equal(result.controlled, true);
    assert.match(result.url, new RegExp(`^${site.url}/__media/[0-9a-f]{32}$`));
  });

  it('plays a sealed clip in a video element and seeks to its middle', async () => {
    const outcome = await page.evaluate(async (seconds) => {
      const info = await window.media.storage.fileInfo('files/clip/clip.webm');
      const video = document.createElement('video');
      video.muted = true;
      document.body.append(video);
      const failed = new Promise((_, reject) => video.addEventListener('error', () => reject(new Error(`video error ${video.error?.code}: ${video.error?.message}`))));
      const until = (event) => Promise.race([new Promise((ok) => video.addEventListener(event, ok, { once: true })), failed]);
      video.src = await window.media.mediaUrlFor(info);
      await until('loadedmetadata');
      const duration = video.duration;
      await video.play();
      while (video.currentTime < 0.5) await Promise.race([new Promise((ok) => setTimeout(ok, 50)), failed]);
      video.pause();
      const middle = seconds / 2 + 0.5;
      video.currentTime = middle;
      await until('seeked');
      if (video.readyState < 2) await until('canplay');
      const canvas = document.createElement('canvas');
      canvas.width = video.videoWidth;
      canvas.height = video.videoHeight;
      const context = canvas.getContext('2d');
      context.drawImage(video, 0, 0);
      const [r, g, b] = context.getImageData(canvas.width / 2, canvas.height / 4, 1, 1).data;
      context.fillStyle = `hsl(${(Math.floor(middle) * 137) % 360}, 90%, 50%)`;
      context.fillRect(0, 0, 1, 1);
      const expected = Array.from(context.getImageData(0, 0, 1, 1).data.slice(0, 3));
      return { duration, currentTime: video.currentTime, colour: [r, g, b], expected, size: info.size };
    }, CLIP_SECONDS);
    assert.equal(outcome.size, clip.length);
    assert.equal(outcome.duration, CLIP_SECONDS);
    assert.ok(Math.abs(outcome.currentTime - (CLIP_SECONDS / 2 + 0.5)) < 0.2, `seeked to ${outcome.currentTime}`);
    // The frame shown after the seek has the colour of that second.
    outcome.colour.forEach((value, i) => assert.ok(Math.abs(value - outcome.expected[i]) < 40, `colour ${outcome.colour} ~ ${outcome.expected}`));
  });

  it('answers fetches with the media server\'s status, headers and bytes', async () => {
    const result = await page.evaluate(async () => {
      const info = await window.media.storage.fileInfo('files/large/data.bin');
      const url = await window.media.mediaUrlFor(info);
      const headersOf = (response) => Object.fromEntries(['content-type', 'content-length', 'content-range', 'accept-ranges', 'cache-control'].map((name) => [name, response.headers.get(name)]));
      const ranged = await fetch(url, { headers: { range: 'bytes=70000-139999' } });
      const rangedHash = await window.digest(await ranged.arrayBuffer());
      const head = await fetch(url, { method: 'HEAD' });
      const refused = await fetch(url, { headers: { range: `bytes=${info.size}-` } });
      const unknown = await fetch(url.replace(/[0-9a-f]{32}$/, '0'.repeat(32)));
      return {
        ranged: { status: ranged.status, headers: headersOf(ranged), hash: rangedHash },
        head: { status: head.status, headers: headersOf(head), body: (await head.arrayBuffer()).byteLength },
        refused: { status: refused.status, range: refused.headers.get('content-range') },
        unknown: { status: unknown.status, length: (await unknown.arrayBuffer()).byteLength },
      };
    });
    assert.deepEqual(result.ranged, {
      status: 206,
      headers: {
        'content-type': 'application/octet-stream',
        'content-length': '70000',
        'content-range': `bytes 70000-139999/${large.length}`,
        'accept-ranges': 'bytes',
        'cache-control': 'no-store',
      },
      hash: sha256(large.subarray(70000, 140000)),
    });
    assert.equal(result.head.status, 200);
    assert.equal(result.head.headers['content-length'], String(large.length));
    assert.equal(result.head.body, 0);
    assert.deepEqual(result.refused, { status: 416, range: `bytes */${large.length}` });
    assert.deepEqual(result.unknown, { status: 404, length: 0 });
  });

  it('fails the response stream when the body fails', async () => {
    await storeSealed(service, 'files/vanishing.bin', randomBytes(3 * 65536));
    const outcome = await page.evaluate(async () => {
      const info = await window.media.storage.fileInfo('files/vanishing.bin');
      const url = await window.media.mediaUrlFor(info);
      return { url, info };
    });
    service.store.delete('files/vanishing.bin');
    const failure = await page.evaluate(async (url) => {
      const response = await fetch(url);
      return { status: response.status, read: await window.failure(() => response.arrayBuffer()) };
    }, outcome.url);
    assert.equal(failure.status, 200);
    assert.ok(failure.read, 'reading the body fails');
  });

  it('keeps complete windows in the attachments cache and reads them back without storage', async () => {
    const first = await page.evaluate(async () => {
      const info = await window.media.storage.fileInfo('files/large/data.bin');
      const response = await fetch(await window.media.mediaUrlFor(info));
      return window.digest(await response.arrayBuffer());
    });
    assert.equal(first, sha256(large));
    // The windows are written after their last record arrived; give the
    // cache's writes a moment to commit.
    await page.waitForTimeout(1000);
    const readsBefore = service.store.reads;
    const again = await page.evaluate(async () => {
      window.media.closeViewerMedia();
      const info = await window.media.storage.fileInfo('files/large/data.bin');
      const url = await window.media.mediaUrlFor(info);
      const whole = await window.digest(await (await fetch(url)).arrayBuffer());
      const part = await window.digest(await (await fetch(url, { headers: { range: 'bytes=16000000-20000000' } })).arrayBuffer());
      return { whole, part };
    });
    assert.deepEqual(again, { whole: sha256(large), part: sha256(large.subarray(16000000, 20000001)) });
    assert.equal(service.store.reads - readsBefore, 0);
  });

  it('answers a download navigation, which has no page of its own, from the first window', async () => {
    const url = await page.evaluate(async () => {
      const info = await window.media.storage.fileInfo('files/large/data.bin');
      return window.media.mediaUrlFor(info, { download: true });
    });
    // A new tab navigating to the URL: the worker has no client for that
    // request, and the bytes (not a type the tab can show) become a download.
    const tab = await context.newPage();
    const downloadStarted = tab.waitForEvent('download');
    await tab.goto(url).catch(() => {});
    const download = await downloadStarted;
    assert.equal(await download.failure(), null);
    assert.equal(sha256(await readFile(await download.path())), sha256(large));
    await tab.close();
  });
});

describe('media URLs without a worker', () => {
  it('fall back to an opened copy in memory, and refuse files over 256 MiB', async () => {
    const bare = await browser.newContext();
    await bare.addInitScript(() => Object.defineProperty(Navigator.prototype, 'serviceWorker', { get: () => undefined }));
    const other = await openMediaPage(bare, site.url, service);
    const result = await other.evaluate(async () => {
      const info = await window.media.storage.fileInfo('files/notes.txt');
      const url = await window.media.mediaUrlFor(info);
      const text = await (await fetch(url)).text();
      const tooLarge = await window.failure(() => window.media.mediaUrlFor({ ...info, key: 'files/none.bin', size: 256 * 1024 * 1024 + 1 }));
      const atLimit = await window.failure(() => window.media.mediaUrlFor({ ...info, size: 256 * 1024 * 1024 }));
      return { blob: url.startsWith('blob:'), text, tooLarge, atLimit };
    });
    await bare.close();
    assert.deepEqual(result, {
      blob: true,
      text: 'hello media',
      tooLarge: 'This file is too large to open here. Download it on a computer.',
      atLimit: null,
    });
  });
});
