// The storage client in a real page against the development object store: a
// sealed 20 MiB file read back record by record and by range, missing and
// damaged objects, and the URLs and records the viewers use.

import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import { startDevService } from '../../../../tools/dev-service/service.js';
import { uploadFile } from '../../../../tools/dev-service/upload.js';
import { launchBrowser } from '../../support/browser.js';
import { serveSource, signInPage } from './fixtures.js';

const MiB = 1024 * 1024;
const RECORD = 65536;

let browser;
let site;
let service;
let page;
const big = randomBytes(20 * MiB);
let bigStored = 0;

before(async () => {
  site = await serveSource();
  service = await startDevService({ port: 0 });
  const upload = (key, data, options = {}) =>
    uploadFile({ service: service.address, accountKey: service.accountKey, key, data, ...options });
  ({ stored: bigStored } = await upload('files/big/video.mp4', big, { name: 'Holiday.mp4' }));
  await upload('files/photo.png', Buffer.from('not really a png'), { name: 'Photo.png' });
  await upload('files/plain.txt', Buffer.from('plain text'), { name: 'plain.txt', sealed: false });
  // A sealed file whose third record was damaged in storage.
  await upload('files/damaged.bin', randomBytes(4 * RECORD), { name: 'damaged.bin' });
  const { url } = service.store.sign({ key: 'files/damaged.bin', method: 'GET' });
  const damaged = Buffer.from(await (await fetch(url)).arrayBuffer());
  damaged[2 * (RECORD + 28) + 100] ^= 0xff;
  service.store.put('files/damaged.bin', damaged, { name: 'damaged.bin', sealed: true });

  browser = await launchBrowser();
  page = await browser.newPage();
  await page.goto(`${site.url}/blank.html`);
  await signInPage(page, service);
  await page.evaluate(async () => {
    window.storage = (await import('/js/api/storage-client.js')).storageClient;
    window.digest = async (parts) => {
      const hash = await crypto.subtle.digest('SHA-256', await new Blob(parts).arrayBuffer());
      return Array.from(new Uint8Array(hash), (b) => b.toString(16).padStart(2, '0')).join('');
    };
    window.failure = async (work) => {
      try {
        await work();
        return null;
      } catch (error) {
        return { message: error.message, name: error.name, missing: error.missing === true };
      }
    };
  });
});
after(async () => {
  await browser?.close();
  await service?.close();
  await site?.close();
});

const sha256 = (data) => createHash('sha256').update(data).digest('hex');

describe('storage client', () => {
  it('describes a sealed file by its plain size and the extension type', async () => {
    const info = await page.evaluate(() => window.storage.fileInfo('files/big/video.mp4', ''));
    assert.deepEqual(info, {
      key: 'files/big/video.mp4',
      name: 'Holiday.mp4',
      size: big.length,
      stored: bigStored,
      contentType: 'video/mp4',
      sealed: true,
      url: '',
      previewUrl: '',
      previewType: 'video/mp4',
    });
    const names = ['Clip.mp4', 'a/b.mp4', '', 'x'.repeat(256), 'tab\there'];
    const named = await page.evaluate(
      (names) => Promise.all(names.map((name) => window.storage.fileInfo('files/big/video.mp4', name))),
      names,
    );
    assert.deepEqual(named.map((i) => i.name), ['Clip.mp4', 'Holiday.mp4', 'Holiday.mp4', 'Holiday.mp4', 'Holiday.mp4']);
  });

  it('reads a sealed 20 MiB file back record by record', async () => {
    const result = await page.evaluate(async (stored) => {
      const parts = [];
      for await (const record of window.storage.records('files/big/video.mp4', stored, 0)) parts.push(record);
      return { count: parts.length, sizes: [...new Set(parts.map((p) => p.length))], hash: await window.digest(parts) };
    }, bigStored);
    assert.deepEqual(result, { count: 320, sizes: [RECORD], hash: sha256(big) });
  });

  // Records used to be opened one at a time, the read of the next waiting for
  // each decryption: a serial bottleneck on the first read of sealed media.
  it('opens several records at once while reading, at most 32, handing them out in order', async () => {
    const result = await page.evaluate(async (stored) => {
      const decrypt = crypto.subtle.decrypt;
      let opening = 0;
      let most = 0;
      crypto.subtle.decrypt = async function (...args) {
        opening += 1;
        most = Math.max(most, opening);
        try {
          return await decrypt.apply(this, args);
        } finally {
          opening -= 1;
        }
      };
      try {
        const parts = [];
        for await (const record of window.storage.records('files/big/video.mp4', stored, 0, { end: 64 })) parts.push(record);
        return { most, hash: await window.digest(parts) };
      } finally {
        crypto.subtle.decrypt = decrypt;
      }
    }, bigStored);
    assert.equal(result.hash, sha256(big.subarray(0, 64 * RECORD)));
    assert.ok(result.most > 1 && result.most <= 32, `${result.most} at once`);
  });

  it('reads a range of records, and stops with the abort reason', async () => {
    const readsBefore = service.store.reads;
    const result = await page.evaluate(async (stored) => {
      const parts = [];
      for await (const record of window.storage.records('files/big/video.mp4', stored, 100, { end: 103 })) {
        parts.push(record);
      }
      const controller = new AbortController();
      const aborted = await window.failure(async () => {
        for await (const _ of window.storage.records('files/big/video.mp4', stored, 0, { signal: controller.signal })) {
          controller.abort();
        }
      });
      return { count: parts.length, hash: await window.digest(parts), aborted };
    }, bigStored);
    assert.equal(result.count, 3);
    assert.equal(result.hash, sha256(big.subarray(100 * RECORD, 103 * RECORD)));
    assert.equal(result.aborted.name, 'AbortError');
    assert.equal(service.store.reads - readsBefore, 2, 'one ranged request per read');
  });

  it('reports a missing object as "File not found", marked missing', async () => {
    const failures = await page.evaluate(() =>
      Promise.all([
        window.failure(() => window.storage.fileInfo('files/none.bin')),
        window.failure(async () => {
          for await (const _ of window.storage.records('files/none.bin', 1000, 0)) break;
        }),
      ]),
    );
    const notFound = { message: 'File not found', name: 'Error', missing: true };
    assert.deepEqual(failures, [notFound, notFound]);
  });

  // A signed URL can be refused before its stated expiry (the store's signing
  // key changed); asking again must sign a new one rather than reuse it.
  it('signs a fresh URL after the store refused one with 403, for a file record and for a read', async () => {
    for (const way of ['fileInfo', 'records']) {
      const key = `files/refused-${way}.bin`;
      await uploadFile({ service: service.address, accountKey: service.accountKey, key, data: big.subarray(0, 1000) });
      let refusedUrl = '';
      const pattern = `**/store/${key}?*`;
      await page.route(pattern, (route) => {
        refusedUrl ||= route.request().url();
        if (route.request().url() === refusedUrl) route.fulfill({ status: 403, body: '' });
        else route.continue();
      });
      const attempt = () =>
        page.evaluate(
          ({ key, way }) =>
            window.failure(async () => {
              if (way === 'fileInfo') await window.storage.fileInfo(key);
              else for await (const _ of window.storage.records(key, 1028, 0)) break;
            }),
          { key, way },
        );
      assert.deepEqual(await attempt(), { message: 'File not found', name: 'Error', missing: true }, way);
      assert.equal(await attempt(), null, way);
      await page.unroute(pattern);
    }
  });

  it('tries a damaged record three times and then fails with "Storage read failed"', async () => {
    const readsBefore = service.store.reads;
    const outcome = await page.evaluate(async () => {
      const { stored } = await window.storage.fileInfo('files/damaged.bin');
      let records = 0;
      const failed = await window.failure(async () => {
        for await (const _ of window.storage.records('files/damaged.bin', stored, 0)) records += 1;
      });
      return { records, failed };
    });
    assert.deepEqual(outcome, { records: 2, failed: { message: 'Storage read failed', name: 'Error', missing: false } });
    assert.equal(service.store.reads - readsBefore, 3);
  });

  it('gives sealed images an object URL of the opened file, and plain files a signed URL', async () => {
    const result = await page.evaluate(async () => {
      const photo = await window.storage.fileInfo('files/photo.png');
      const again = await window.storage.url('files/photo.png', { sealed: true, contentType: 'image/png' });
      const plain = await window.storage.fileInfo('files/plain.txt');
      const plainText = await (await fetch(plain.url)).text();
      const disposition = (await fetch(plain.url)).headers.get('content-disposition');
      window.storage.plainFilesRefused = true;
      const refused = await window.failure(() => window.storage.fileInfo('files/plain.txt'));
      window.storage.plainFilesRefused = false;
      return {
        photoUrl: photo.url.startsWith('blob:'),
        same: again === photo.url,
        photoText: await (await fetch(photo.url)).text(),
        plainSealed: plain.sealed,
        plainText,
        disposition,
        refused,
      };
    });
    assert.deepEqual(result, {
      photoUrl: true,
      same: true,
      photoText: 'not really a png',
      plainSealed: false,
      plainText: 'plain text',
      disposition: `attachment; filename="plain.txt"; filename*=UTF-8''plain.txt`,
      refused: { message: 'File is not sealed', name: 'Error', missing: false },
    });
  });

  it('cannot open sealed files once this device has no account key', async () => {
    const failed = await page.evaluate(async (server) => {
      const { deleteAccountKey } = await import('/js/api/key-store.js');
      await deleteAccountKey(server);
      return window.failure(async () => {
        for await (const _ of window.storage.records('files/photo.png', 44, 0)) break;
      });
    }, service.address);
    assert.deepEqual(failed, { message: 'File storage key is unavailable', name: 'Error', missing: false });
  });
});
