import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, it } from 'node:test';
import { launchBrowser } from '../../support/browser.js';
import { serveSource } from './fixtures.js';

let browser;
let site;
let page;

before(async () => {
  site = await serveSource();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await site?.close();
});
beforeEach(async () => {
  // A fresh context has an empty IndexedDB.
  const context = await browser.newContext();
  page = await context.newPage();
  await page.addInitScript(() => {
    localStorage.setItem('_ak', 'credential-a');
    localStorage.setItem('_as', 'http://127.0.0.1:1');
  });
  await page.goto(`${site.url}/blank.html`);
  await page.evaluate(async () => {
    window.cache = await import('/js/api/attachments-cache.js');
    window.state = (await import('/js/base/shared-state.js')).sharedState;
    window.put = (key, size, name = 'file.bin') =>
      window.cache.cacheAttachment(key, name, new Blob([new Uint8Array(size).fill(size % 251)]));
    window.present = async (keys) => {
      const found = [];
      for (const key of keys) if (await window.cache.cachedAttachment(key)) found.push(key);
      return found;
    };
  });
});

describe('attachments cache', () => {
  it('answers what it stored, with its name and bytes', async () => {
    const entry = await page.evaluate(async () => {
      await window.cache.cacheAttachment('files/a.txt', 'a.txt', new Blob(['hello']));
      const found = await window.cache.cachedAttachment('files/a.txt');
      const missing = await window.cache.cachedAttachment('x');
      return { name: found.name, text: new TextDecoder().decode(found.data), missing };
    });
    assert.deepEqual(entry, { name: 'a.txt', text: 'hello', missing: null });
  });

  it('does not store a blob over the per-blob limit', async () => {
    const found = await page.evaluate(async () => {
      window.cache.setAttachmentBudgetsForTest({ perBlob: 1000 });
      await window.put('big', 1001);
      await window.put('fits', 1000);
      return window.present(['big', 'fits']);
    });
    assert.deepEqual(found, ['fits']);
  });

  it('keeps media windows within their budget, evicting the least recently used first', async () => {
    const found = await page.evaluate(async () => {
      window.cache.setAttachmentBudgetsForTest({ media: 3000 });
      await window.put('media:f:0', 1000);
      await window.put('media:f:1', 1000);
      await window.put('media:f:2', 1000);
      await window.cache.cachedAttachment('media:f:0');
      await window.put('media:f:3', 1000);
      return window.present(['media:f:0', 'media:f:1', 'media:f:2', 'media:f:3']);
    });
    assert.deepEqual(found, ['media:f:0', 'media:f:2', 'media:f:3']);
  });

  it('holds media to a quarter of the storage quota when that is smaller', async () => {
    const found = await page.evaluate(async () => {
      const { quota } = await navigator.storage.estimate();
      // A share of the quota that comes to 2,500 bytes: two windows of 1,000.
      window.cache.setAttachmentBudgetsForTest({ media: 1e12, mediaQuotaShare: 2500 / quota });
      for (let i = 0; i < 4; i++) await window.put(`media:g:${i}`, 1000);
      return window.present(['media:g:0', 'media:g:1', 'media:g:2', 'media:g:3']);
    });
    assert.deepEqual(found, ['media:g:2', 'media:g:3']);
  });

  it('gives images, files and media budgets of their own', async () => {
    const found = await page.evaluate(async () => {
      window.cache.setAttachmentBudgetsForTest({ media: 1000, image: 1000, file: 1000 });
      await window.put('media:h:0', 1000);
      await window.put('pic', 1000, 'photo.png');
      await window.put('doc', 1000, 'notes.pdf');
      await window.put('pic2', 600, 'other.JPG');
      return window.present(['media:h:0', 'pic', 'doc', 'pic2']);
    });
    assert.deepEqual(found, ['media:h:0', 'doc', 'pic2']);
  });

  it('keeps the entries of each account and service apart', async () => {
    const found = await page.evaluate(async () => {
      await window.put('shared-key', 10);
      window.state.KEY = 'credential-b';
      const otherAccount = await window.present(['shared-key']);
      window.state.KEY = 'credential-a';
      window.state.SERVER = 'http://127.0.0.1:2';
      const otherServer = await window.present(['shared-key']);
      window.state.SERVER = 'http://127.0.0.1:1';
      return { otherAccount, otherServer, same: await window.present(['shared-key']) };
    });
    assert.deepEqual(found, { otherAccount: [], otherServer: [], same: ['shared-key'] });
  });

  it('swallows storage failures', async () => {
    const outcome = await page.evaluate(async () => {
      // IndexedDB failing outright, as it does in some private modes.
      indexedDB.open = () => {
        throw new Error('storage is broken');
      };
      await window.cache.cacheAttachment('k', 'k', new Blob(['x']));
      return window.cache.cachedAttachment('k');
    });
    assert.equal(outcome, null);
  });
});
