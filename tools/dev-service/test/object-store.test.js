// The object store: signed URLs, ranges, the read counter, and the upload
// command that seals files as the app reads them.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { sealedSizeOf } from '../../../web/js/api/sealed-record.js';
import { parseRange } from '../object-store.js';
import { startService } from './support.js';

const run = promisify(execFile);
const UPLOAD = new URL('../upload.js', import.meta.url).pathname;

describe('parseRange', () => {
  it('reads one byte range the way the app and media players ask', () => {
    const table = [
      ['bytes=0-', 1000, { start: 0, end: 1000 }],
      ['bytes=0-99999', 1000, { start: 0, end: 1000 }],
      ['bytes=10-19', 1000, { start: 10, end: 20 }],
      ['bytes=-100', 1000, { start: 900, end: 1000 }],
      ['bytes=-5000', 1000, { start: 0, end: 1000 }],
      ['bytes=500-499', 1000, { unsatisfiable: true }],
      ['bytes=1000-', 1000, { unsatisfiable: true }],
      ['bytes=-', 1000, null],
      ['bytes=0-1,5-6', 1000, null],
      ['items=0-1', 1000, null],
      [undefined, 1000, null],
    ];
    for (const [header, size, expected] of table) assert.deepEqual(parseRange(header, size), expected, String(header));
  });
});

describe('object store', () => {
  let service;
  before(async () => {
    service = await startService({ urlLifetimeMs: 60000 });
    service.store.put('docs/a.txt', Buffer.from('0123456789'), { contentType: 'text/plain', name: 'Ä.txt' });
  });
  after(() => service.close());

  it('answers signed reads with ranges and metadata, and counts them', async () => {
    const { url } = service.store.sign({ key: 'docs/a.txt', method: 'GET' });
    const readsBefore = service.store.reads;
    const whole = await fetch(url);
    assert.equal(await whole.text(), '0123456789');
    assert.equal(whole.headers.get('x-meta-name'), encodeURIComponent('Ä.txt'));
    const part = await fetch(url, { headers: { range: 'bytes=2-4' } });
    assert.equal(part.status, 206);
    assert.equal(part.headers.get('content-range'), 'bytes 2-4/10');
    assert.equal(await part.text(), '234');
    const beyond = await fetch(url, { headers: { range: 'bytes=10-' } });
    assert.equal(beyond.status, 416);
    assert.equal(beyond.headers.get('content-range'), 'bytes */10');
    const head = await fetch(url, { method: 'HEAD' });
    assert.equal(head.headers.get('content-length'), '10');
    assert.equal(service.store.reads - readsBefore, 2, 'only reads that return bytes count');
  });

  it('refuses changed, expired and misused signatures, and answers 404 for a missing object', async () => {
    const { url } = service.store.sign({ key: 'docs/a.txt', method: 'GET' });
    const changed = new URL(url);
    changed.searchParams.set('download', 'other.txt');
    assert.equal((await fetch(changed)).status, 403);
    const otherKey = url.replace('docs/a.txt', 'docs/b.txt');
    assert.equal((await fetch(otherKey)).status, 403);
    const put = service.store.sign({ key: 'docs/a.txt', method: 'PUT' });
    assert.equal((await fetch(put.url)).status, 403, 'an upload URL does not read');
    const missing = service.store.sign({ key: 'docs/none.txt', method: 'GET' });
    assert.equal((await fetch(missing.url)).status, 404);
    const shortLived = await startService({ urlLifetimeMs: 1 });
    shortLived.store.put('x', Buffer.from('x'));
    const expiring = shortLived.store.sign({ key: 'x', method: 'GET' });
    await new Promise((resolve) => setTimeout(resolve, 5));
    assert.equal((await fetch(expiring.url)).status, 403);
    await shortLived.close();
  });

  it('names a download in the signed answer', async () => {
    const { url } = service.store.sign({ key: 'docs/a.txt', method: 'GET', download: 'Réport "1".txt' });
    const response = await fetch(url);
    assert.equal(
      response.headers.get('content-disposition'),
      `attachment; filename="R_port _1_.txt"; filename*=UTF-8''${encodeURIComponent('Réport "1".txt')}`,
    );
  });

  it('stores a sealed file uploaded with the upload command', async () => {
    const dir = await mkdtemp(join(tmpdir(), 'cadra-upload-'));
    const file = join(dir, 'clip.bin');
    await writeFile(file, Buffer.alloc(150000, 3));
    const { stdout } = await run(process.execPath, [UPLOAD, '--service', service.address, '--key', 'files/clip.bin', file], {
      env: { ...process.env, CADRA_ACCOUNT_KEY: service.accountKey },
      timeout: 60000,
    });
    assert.deepEqual(JSON.parse(stdout), { key: 'files/clip.bin', size: 150000, stored: sealedSizeOf(150000), sealed: true });
    const { url } = service.store.sign({ key: 'files/clip.bin', method: 'GET' });
    const head = await fetch(url, { method: 'HEAD' });
    assert.equal(head.headers.get('x-meta-sealed'), '1');
    assert.equal(head.headers.get('x-meta-name'), 'clip.bin');
    await rm(dir, { recursive: true });
  });
});
