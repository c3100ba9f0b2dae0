// A download that the program cannot finish (it is killed half-way) must
// never leave a file that looks complete: its bytes wait under a hidden
// temporary name, and the next run clears what the killed one left.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { App, waitFor } from '../support/app.js';
import { openAppPage, withinTime } from '../bridge/app-pages.js';
import { HeldResponse } from './held-response.js';

const TEMPORARY = /^\.large\.iso\.cadra-[0-9a-f]{8}\.part$/;

describe('an interrupted download', () => {
  let home;
  let files;
  let held;
  let app;

  before(async () => {
    home = mkdtempSync(join(tmpdir(), 'cadra-e2e-'));
    held = new HeldResponse(randomBytes(8 * 1024 * 1024), { firstPiece: 512 * 1024 });
    files = createServer((req, res) => held.handle(req, res));
    await new Promise((ok) => files.listen(0, '127.0.0.1', ok));
  });

  after(async () => {
    await app?.stop();
    held.release();
    files.closeAllConnections();
    await new Promise((ok) => files.close(ok));
    rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  });

  it('leaves no file under the final name when the program is killed, and the next run clears its temporary', async () => {
    const downloads = join(home, 'Downloads');
    app = await App.start({ home });
    await openAppPage(app, 'main', 'setup.html');
    await app.evalIn(
      'main',
      `const host = window.__CADRA_HOST__;
       host.invoke('plugin:file-download|download', {
         url: ${JSON.stringify(`http://127.0.0.1:${files.address().port}/large.iso`)},
         name: 'large.iso',
         onProgress: host.channel(() => {}),
       }).catch(() => {});
       return true;`,
    );
    await withinTime(held.started, 15000, 'the request of the download');
    // The first half megabyte is on disk, under the temporary name only.
    const temporary = await waitFor(
      () => readdirSync(downloads).find((name) => TEMPORARY.test(name) && statSync(join(downloads, name)).size > 0),
      { what: 'the partly written temporary' },
    );
    assert.deepEqual(readdirSync(downloads), [temporary]);

    await app.stop();
    app = null;
    assert.deepEqual(readdirSync(downloads), [temporary], 'nothing took the final name when the program died');

    // The next run's first file clears the temporary that no one holds.
    app = await App.start({ home });
    await openAppPage(app, 'main', 'setup.html');
    const saved = await app.invoke('main', 'plugin:file-download|save', { name: 'after.txt', data: 'b2s=' });
    assert.deepEqual(saved, { ok: true, value: { status: 'saved', path: join(downloads, 'after.txt') } });
    assert.deepEqual(readdirSync(downloads), ['after.txt']);
  });
});
