// Strict Base64 through the engine's own decoder, which the page uses where
// the engine has one: it must take and refuse exactly what the fallback does.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser } from '../../support/browser.js';
import { STRICT_BASE64_CASES } from '../../support/strict-base64-cases.js';
import { serveSource } from './fixtures.js';

let browser;
let site;
let page;

before(async () => {
  site = await serveSource();
  browser = await launchBrowser();
  page = await browser.newPage();
  await page.goto(`${site.url}/blank.html`);
});
after(async () => {
  await browser?.close();
  await site?.close();
});

describe('strict Base64 in the browser', () => {
  it('takes only canonical text, through the engine decoder', async () => {
    const answers = await page.evaluate(async (cases) => {
      const { base64ToBytes } = await import('/js/api/base64.js');
      return {
        engine: typeof Uint8Array.fromBase64 === 'function',
        decoded: cases.map(([text]) => {
          const bytes = base64ToBytes(text);
          return bytes === null ? null : new TextDecoder().decode(bytes);
        }),
      };
    }, STRICT_BASE64_CASES);
    assert.equal(answers.engine, true, 'this browser has its own decoder');
    STRICT_BASE64_CASES.forEach(([text, expected], i) => assert.equal(answers.decoded[i], expected, JSON.stringify(text)));
  });

  it('lets the last group carry stray bits only when asked to, and nothing else', async () => {
    const decoded = await page.evaluate(async () => {
      const { base64ToBytes, base64ToTransientBytes } = await import('/js/api/base64.js');
      return [base64ToBytes, base64ToTransientBytes].map((decode) =>
        ['QR==', 'aGVsbG9=', 'QR==    ', 'QR=A', 'QR-_'].map((text) => {
          const bytes = decode(text, { canonical: false });
          return bytes && new TextDecoder().decode(bytes);
        }),
      );
    });
    for (const answers of decoded) assert.deepEqual(answers, ['A', 'hello', null, null, null]);
  });

  it('decodes any range of checked text into place, also from text whose last group has stray bits', async () => {
    const faults = await page.evaluate(async () => {
      const { decodeBase64Range } = await import('/js/api/base64.js');
      const faults = [];
      for (const length of [1, 2, 3, 4, 5, 6, 7, 8, 13]) {
        const bytes = Uint8Array.from({ length }, (_, i) => (i * 37 + 11) & 255);
        const canonical = bytes.toBase64();
        const texts = [canonical];
        // The symbol before the padding, with an unused low bit set.
        const padding = canonical.length - canonical.replace(/=+$/, '').length;
        const before = canonical.length - padding - 1;
        if (padding) texts.push(canonical.slice(0, before) + String.fromCharCode(canonical.charCodeAt(before) + 1) + '='.repeat(padding));
        for (const text of texts) {
          for (let from = 0; from < length; from++) {
            for (let count = 1; from + count <= length; count++) {
              // Guard bytes on both sides show a write outside the range.
              const target = new Uint8Array(count + 4).fill(0xee);
              decodeBase64Range(text, from, count, target, 2);
              const expected = [0xee, 0xee, ...bytes.subarray(from, from + count), 0xee, 0xee];
              if (target.join() !== expected.join()) faults.push({ text, from, count, got: [...target] });
            }
          }
        }
      }
      return { engine: typeof Uint8Array.prototype.setFromBase64 === 'function', faults };
    });
    assert.equal(faults.engine, true, 'this browser decodes into a given buffer');
    assert.deepEqual(faults.faults, []);
  });

  it('decodes into the shared buffer by the same rules, and sealed bodies opened at once each open whole', async () => {
    const answers = await page.evaluate(async (cases) => {
      const { base64ToTransientBytes } = await import('/js/api/base64.js');
      const { openBody, sealBody } = await import('/js/api/sealed-body.js');
      const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
      const aad = new Uint8Array(0);
      // Bodies of several sizes, so that a later decoding overwrites an
      // earlier one's bytes in the shared buffer before its decrypt has run.
      const plains = [70000, 16384, 3, 40000].map((size, i) => new Uint8Array(size).fill(i + 1));
      const sealed = await Promise.all(plains.map((plain, i) => sealBody(key, i + 1, plain, aad, { compress: false })));
      const opened = await Promise.all(sealed.map((text) => openBody(key, text, aad)));
      return {
        engine: typeof Uint8Array.prototype.setFromBase64 === 'function',
        decoded: cases.map(([text]) => {
          const bytes = base64ToTransientBytes(text);
          return bytes === null ? null : new TextDecoder().decode(bytes);
        }),
        opened: opened.map(({ seq, body }, i) => seq === i + 1 && body.length === plains[i].length && body.every((b) => b === i + 1)),
      };
    }, STRICT_BASE64_CASES);
    assert.equal(answers.engine, true, 'this browser decodes into a given buffer');
    STRICT_BASE64_CASES.forEach(([text, expected], i) => assert.equal(answers.decoded[i], expected, JSON.stringify(text)));
    assert.deepEqual(answers.opened, [true, true, true, true]);
  });
});
