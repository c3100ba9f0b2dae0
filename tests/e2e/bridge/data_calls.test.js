// Calls whose data field the page gives as bytes, in the real program: the
// page bridge writes the call's text from the bytes, and the program must
// get exactly those bytes as strict Base64 (which it alone accepts), with the
// other fields as they were, at every length and for every byte value.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import net from 'node:net';
import { after, before, describe, it } from 'node:test';

import { App, waitFor } from '../support/app.js';
import { openAppPage } from './app-pages.js';

// The same bytes are made in the page and here: every byte value at every
// position of a Base64 group, for lengths from 256 up.
const pattern = (length, i) => (i * 7 + length) & 255;
const bytesOf = (length) => Buffer.from(Array.from({ length }, (_, i) => pattern(length, i)));

// Tails of 1 and 2 bytes and none, a whole write's piece and one byte less.
const WRITE_LENGTHS = [1, 2, 3, 4, 5, 255, 256, 257, 16383, 16384];
// Beyond the bridge's kept buffer of 1 MiB of text.
const LARGE = 800001;

describe('calls with a data field given as bytes', () => {
  let app;

  before(async () => {
    app = await App.start();
    await openAppPage(app, 'main', 'setup.html');
  });

  after(async () => {
    await app?.stop();
  });

  it('write each piece to a forwarded connection exactly, at every length a write takes', async () => {
    const tunnelId = randomUUID();
    const started = await app.invoke('main', 'preview_start', { tunnelId, preferredPort: 41000, mode: 'next' });
    assert.equal(started.ok, true, String(started.value));
    await app.evalIn(
      'main',
      `window.dataCallStream = new Promise((ok) => {
         window.__CADRA_HOST__.listen('preview-socket-open', ({ payload }) => {
           if (payload.tunnelId === ${JSON.stringify(tunnelId)}) ok(payload.streamId);
         });
       });
       return true;`,
    );
    const client = net.connect(Number(new URL(started.value).port), '127.0.0.1');
    const received = [];
    client.on('data', (chunk) => received.push(chunk));
    try {
      await new Promise((ok, fail) => {
        client.once('connect', ok);
        client.once('error', fail);
      });
      const answers = await app.evalIn(
        'main',
        `const host = window.__CADRA_HOST__;
         const pattern = ${pattern.toString()};
         const streamId = await window.dataCallStream;
         const write = (bytes) => host.invokeData('preview_write', { streamId }, bytes).then(
           (value) => ({ ok: true, value }), (value) => ({ ok: false, value }));
         const answers = [];
         for (const length of ${JSON.stringify(WRITE_LENGTHS)}) {
           answers.push(await write(Uint8Array.from({ length }, (_, i) => pattern(length, i))));
         }
         // A piece cut from a larger buffer is written from where it starts.
         const larger = Uint8Array.from({ length: 300 }, (_, i) => pattern(256, i - 7));
         answers.push(await write(larger.subarray(7, 263)));
         answers.push(await write(new Uint8Array(0)));
         answers.push(await write(new Uint8Array(16385)));
         return answers;`,
      );
      const expected = Buffer.concat([...WRITE_LENGTHS.map(bytesOf), bytesOf(256)]);
      assert.deepEqual(answers, [
        ...Array(WRITE_LENGTHS.length + 1).fill({ ok: true, value: null }),
        { ok: false, value: 'Invalid preview bytes' },
        { ok: false, value: 'Invalid preview bytes' },
      ]);
      await waitFor(() => Buffer.concat(received).length >= expected.length, { what: 'the written bytes' });
      assert.ok(Buffer.concat(received).equals(expected), 'the client read exactly the bytes written');
    } finally {
      client.destroy();
      await app.invoke('main', 'preview_stop', { tunnelId });
    }
  });

  it('save files with the bytes and the name given, also when the text outgrows the kept buffer', async () => {
    // Names of odd and even lengths, and one of several bytes per character,
    // start the Base64 at either alignment of the text.
    const cases = [
      ['a.bin', 1],
      ['ab.bin', 2],
      ['größe €.bin', 3],
      ['ab.bin', 16384],
      ['large.bin', LARGE],
    ];
    const answers = await app.evalIn(
      'main',
      `const pattern = ${pattern.toString()};
       const answers = [];
       for (const [name, length] of ${JSON.stringify(cases)}) {
         const bytes = Uint8Array.from({ length }, (_, i) => pattern(length, i));
         answers.push(await window.__CADRA_HOST__.invokeData('plugin:file-download|save', { name }, bytes).then(
           (value) => ({ ok: true, value }), (value) => ({ ok: false, value })));
       }
       return answers;`,
    );
    cases.forEach(([name, length], i) => {
      const { ok, value } = answers[i];
      assert.equal(ok, true, `${name}: ${JSON.stringify(value)}`);
      assert.equal(value.status, 'saved');
      assert.match(value.path, new RegExp(`${name.replace('.bin', '')}( \\(\\d+\\))?\\.bin$`));
      assert.ok(readFileSync(value.path).equals(bytesOf(length)), `${name} of ${length} bytes`);
    });
  });

  it('refuse what the plain call refuses, and fields that would not be sent as given; the bridge answers afterwards', async () => {
    const answers = await app.evalIn(
      'main',
      `const host = window.__CADRA_HOST__;
       const attempt = (fields, bytes = new Uint8Array(1)) => host.invokeData('preview_write', fields, bytes).then(
         (value) => ({ ok: true, value }), (value) => ({ ok: false, value }));
       return [
         await attempt({ streamId: 's', data: 'AA==' }),
         await attempt(['s']),
         await attempt({ toJSON: () => ({}) }),
         await attempt(new Date()),
         await attempt({ streamId: 's' }, 'AA=='),
         await attempt({ count: 1n }),
         await host.invoke('preview_write', { count: 1n }).then(
           (value) => ({ ok: true, value }), (value) => ({ ok: false, value })),
         await host.invoke('ios_build_number'),
       ];`,
    );
    const fields = { ok: false, value: 'The fields of a data call must be a plain object without data' };
    assert.deepEqual(answers, [
      fields,
      fields,
      fields,
      fields,
      { ok: false, value: 'The data of a data call must be a Uint8Array' },
      answers[6],
      answers[6],
      null,
    ]);
    assert.equal(answers[6].ok, false, 'the plain call refuses what cannot be stringified too');
  });
});
