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
      const { base64ToBytes } = await import('/js/api/base64.js');
      return ['QR==', 'aGVsbG9=', 'QR==    ', 'QR=A', 'QR-_'].map((text) => {
        const bytes = base64ToBytes(text, { canonical: false });
        return bytes && new TextDecoder().decode(bytes);
      });
    });
    assert.deepEqual(decoded, ['A', 'hello', null, null, null]);
  });
});
