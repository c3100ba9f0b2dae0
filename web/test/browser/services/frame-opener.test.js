// The relay's frames opened in a worker, in Chromium: each frame gets its own
// answer, however long the frames before it take to open, and a worker that
// does not start or fails later hands its frames back to the main thread.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launchBrowser } from '../../support/browser.js';
import { serveSource } from './fixtures.js';

let browser;
let site;
let page;

before(async () => {
  site = await serveSource();
  browser = await launchBrowser();
  page = await browser.newPage();
  await page.goto(`${site.url}/blank.html`);
  await page.evaluate(async () => {
    const { importAccountSecret } = await import('/js/api/account-keys.js');
    const { StreamCipher } = await import('/js/api/stream-cipher.js');
    const { FrameOpener, WORKER_FROM_CHARS } = await import('/js/api/frame-opener.js');
    const { bytesToBase64 } = await import('/js/api/base64.js');
    const baseKey = await importAccountSecret(crypto.getRandomValues(new Uint8Array(32)));
    const app = await StreamCipher.create(baseKey, 'app');
    const bridge = await StreamCipher.create(baseKey, 'bridge');
    const frame = async (message) =>
      JSON.stringify({ type: 'stream', from: 'devbox', channel: 'preview', id: 't1', body: await bridge.seal('devbox', 'preview', 't1', message) });
    const noise = () => bytesToBase64(crypto.getRandomValues(new Uint8Array(WORKER_FROM_CHARS)));
    // Several megabytes of text: sealed compressed, so it takes far longer
    // to open than the frames behind it. Medium frames are the shortest that
    // go to the worker whole; small ones are opened on the main thread; packed
    // ones are short, but the compressed message in them is unpacked in the
    // worker.
    const large = async (n) => frame({ n, text: 'a forwarded page '.repeat(300000), noise: noise() });
    const medium = async (n) => frame({ n, noise: noise() });
    const packed = async (n) => {
      const text = await frame({ n, text: 'a forwarded page '.repeat(20000) });
      if (text.length >= WORKER_FROM_CHARS) throw new Error(`a packed frame of ${text.length} characters`);
      return text;
    };
    const damaged = async (n) => {
      const text = await medium(n);
      const at = text.length - 10;
      return text.slice(0, at) + (text[at] === 'A' ? 'B' : 'A') + text.slice(at + 1);
    };
    const failingWorker = (url) => {
      const source = `import ${JSON.stringify(new URL(url, location.href).href)};
        const open = self.onmessage;
        let frames = 0;
        self.onmessage = (event) => {
          if (!('openKey' in Object(event.data)) && ++frames > 2) throw new Error('worker failed');
          open(event);
        };`;
      return new Worker(URL.createObjectURL(new Blob([source], { type: 'text/javascript' })), { type: 'module' });
    };
    const starts = {
      default: undefined,
      'a worker script that does not load': () => new Worker('/js/api/no-such-worker.js', { type: 'module' }),
      'a worker that fails on its third frame': () => failingWorker('/js/api/frame-opener-worker.js'),
      'a worker that never answers': () =>
        new Worker(URL.createObjectURL(new Blob(['self.onmessage = () => {};'], { type: 'text/javascript' })), { type: 'module' }),
      'no workers at all': () => {
        throw new Error('No workers in this engine');
      },
    };
    // Opens the frames through a new opener; answers what each became and
    // whether a worker still opens them.
    window.openFrames = async (start, kinds) => {
      const opener = new FrameOpener({ startWorker: starts[start], answerWaitMs: start === 'default' ? undefined : 500 });
      const startedInWorker = opener.inWorker;
      const texts = [];
      for (const [i, kind] of kinds.entries()) {
        if (kind === 'large') texts.push(await large(i + 1));
        else if (kind === 'medium') texts.push(await medium(i + 1));
        else if (kind === 'packed') texts.push(await packed(i + 1));
        else if (kind === 'small') texts.push(await frame({ n: i + 1 }));
        else if (kind === 'damaged') texts.push(await damaged(i + 1));
        else if (kind === 'presence') texts.push(JSON.stringify({ type: 'presence', device: 'devbox', online: true }));
        else texts.push(kind);
      }
      const answers = await Promise.race([
        Promise.all(texts.map((text) => opener.open(app.openKey, text))),
        new Promise((_, reject) => setTimeout(() => reject(new Error('frames left unanswered')), 20000)),
      ]);
      const described = answers.map((answer) => (answer === null ? null : 'frame' in answer ? answer.frame.type : answer.message.n));
      return { startedInWorker, inWorker: opener.inWorker, answers: described };
    };
  });
});
after(async () => {
  await browser?.close();
  await site?.close();
});

const openFrames = (start, kinds) => page.evaluate(([start, kinds]) => window.openFrames(start, kinds), [start, kinds]);

describe('frames opened in a worker', () => {
  it('open in a worker, each answered with its own message among large, packed, small and presence frames', async () => {
    const { startedInWorker, inWorker, answers } = await openFrames('default', ['large', 'packed', 'medium', 'presence', 'small', 'large', 'packed', 'medium']);
    assert.equal(startedInWorker && inWorker, true, 'opened in a worker');
    assert.deepEqual(answers, [1, 2, 3, 'presence', 5, 6, 7, 8]);
  });

  it('answer a damaged or unreadable frame with nothing and go on with the next', async () => {
    const { answers } = await openFrames('default', ['medium', 'damaged', 'not json', 'medium', '{"type":"stream","body":7}', 'medium']);
    assert.deepEqual(answers, [1, null, null, 4, null, 6]);
  });

  for (const start of [
    'a worker script that does not load',
    'a worker that fails on its third frame',
    'a worker that never answers',
    'no workers at all',
  ]) {
    it(`go on without a gap on the main thread after ${start}`, async () => {
      const { inWorker, answers } = await openFrames(start, ['large', 'packed', 'medium', 'damaged', 'packed', 'large', 'small']);
      assert.equal(inWorker, false, 'the worker was given up');
      assert.deepEqual(answers, [1, 2, 3, null, 5, 6, 7]);
    });
  }
});
