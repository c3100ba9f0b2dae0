// Saving 16 MiB windows to the attachments cache against a slow database, in
// Chromium: a first read of a file must not wait for the saves.

import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import { launchBrowser } from '../../support/browser.js';
import { openMediaPage, serveMediaSite, startService, storeSealed } from './fixtures.js';

const MiB = 1024 * 1024;
// Four whole windows and one record of a fifth.
const data = randomBytes(64 * MiB + 65536);
const READ_LIMIT_MS = 30000;

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

let browser;
let site;
let service;
let page;

before(async () => {
  site = await serveMediaSite();
  service = await startService();
  browser = await launchBrowser();
  page = await openMediaPage(await browser.newContext(), site.url, service);
  await storeSealed(service, 'files/windows/data.bin', data, 'Data.bin');
});
after(async () => {
  await browser?.close();
  await service?.close();
  await site?.close();
});

describe('media window saves', () => {
  // The engine of the desktop app runs its database one operation at a time:
  // while a 16 MiB window was being written, nothing else was answered, and a
  // first read that looked each window up as it came to it stood still behind
  // every write queued before the lookup. Here the first write is held open
  // for the whole read, as a busy disk would hold it.
  it('let a first read finish without looking windows up one by one, and write them one at a time', async () => {
    const outcome = await page.evaluate(async (limitMs) => {
      window.media.setMediaServerOptionsForTest({ longReadAhead: false });
      const { put, get } = IDBObjectStore.prototype;
      let held = 0;
      let lookups = 0;
      let released = false;
      IDBObjectStore.prototype.get = function (key) {
        if (this.name === 'blobs' && String(key).includes('media:')) lookups += 1;
        return get.call(this, key);
      };
      IDBObjectStore.prototype.put = function (value, key) {
        const request = put.call(this, value, key);
        if (this.name === 'blobs' && String(key).includes('media:')) {
          held += 1;
          // A transaction with a request outstanding cannot commit.
          const keepOpen = () => {
            if (!released) get.call(this, '').onsuccess = keepOpen;
          };
          keepOpen();
        }
        return request;
      };
      try {
        const info = await window.media.storage.fileInfo('files/windows/data.bin');
        const token = window.media.createMediaToken(info);
        const { body } = window.media.mediaResponse(token, null, 'GET');
        const read = (async () => {
          const parts = [];
          for await (const part of body()) parts.push(part.slice());
          return new Blob(parts).arrayBuffer();
        })();
        const bytes = await Promise.race([read, new Promise((ok) => setTimeout(() => ok(null), limitMs))]);
        window.media.closeMediaToken(token);
        const digest = bytes && new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
        return { held, lookups, digest: digest && Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('') };
      } finally {
        released = true;
        Object.assign(IDBObjectStore.prototype, { put, get });
        window.media.setMediaServerOptionsForTest({});
      }
    }, READ_LIMIT_MS);
    assert.equal(outcome.digest, sha256(data), 'the read finished with the whole file');
    assert.equal(outcome.lookups, 0, 'no window was looked up on its own');
    assert.equal(outcome.held, 1, 'the first window was being written, and the others waited their turn');
  });
});
