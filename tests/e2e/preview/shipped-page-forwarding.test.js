// Port forwarding through the shipped pages, as a user does it: sign in on the
// landing page, then forward a port from the Remote preview panel of the app
// page. The shipped page opens the relay's frames in a worker of its web
// process, so this is the road of every forwarded byte in the real program.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { startDevService } from '../../../tools/dev-service/service.js';
import { App } from '../support/app.js';
import { forwardThroughPanel, signIn } from '../support/shipped-forwarding.js';

const run = promisify(execFile);
const MiB = 1024 * 1024;
const TARGET_HOST = '127.0.0.2';
// Random bytes are sealed as they are; text is sealed compressed.
const BINARY = randomBytes(48 * MiB);
const TEXT = Buffer.from('a page of the forwarded site '.repeat(400000));
const sha256 = (data) => createHash('sha256').update(data).digest('hex');

let service;
let target;
let app;
let origin;

function startTarget() {
  const server = createServer((req, res) => {
    const body = req.url === '/binary' ? BINARY : req.url === '/text' ? TEXT : Buffer.from(`page ${req.url}`);
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
    res.end(body);
  });
  return new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(0, TARGET_HOST, () => ok(server));
  });
}

async function curl(...args) {
  const { stdout } = await run('curl', ['--silent', '--show-error', '--fail', '--noproxy', '*', '--max-time', '120', ...args], {
    encoding: 'buffer',
    maxBuffer: 128 * MiB,
  });
  return stdout;
}

/** The names of the threads of the program's web processes. */
function webProcessThreads() {
  const names = [];
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      if (Number(readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[2]) !== app.process.pid) continue;
      if (!readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('WebKitWebProcess')) continue;
      for (const task of readdirSync(`/proc/${pid}/task`)) names.push(readFileSync(`/proc/${pid}/task/${task}/comm`, 'utf8').trim());
    } catch {
      // A process that ended meanwhile.
    }
  }
  return names;
}

before(async () => {
  service = await startDevService({ port: 0, targetHost: TARGET_HOST });
  target = await startTarget();
  app = await App.start();
  await signIn(app, service);
  origin = await forwardThroughPanel(app, target.address().port);
});
after(async () => {
  await app?.stop();
  if (target) await new Promise((ok) => target.close(() => ok()));
  await service?.close();
});

describe('a port forwarded from the shipped app page', () => {
  it('carries binary and compressed text downloads intact, one and eight at once', async () => {
    assert.equal(sha256(await curl(`${origin}/binary`)), sha256(BINARY));
    assert.equal(sha256(await curl(`${origin}/text`)), sha256(TEXT));
    const answers = await Promise.all(Array.from({ length: 8 }, (_, i) => curl(`${origin}/${i % 2 ? 'text' : 'binary'}`)));
    answers.forEach((answer, i) => assert.equal(sha256(answer), sha256(i % 2 ? TEXT : BINARY), `download ${i}`));
    assert.equal(String(await curl(`${origin}/page-after`)), 'page /page-after');
  });

  it('has the frames opened in a worker of the web process', () => {
    const threads = webProcessThreads();
    // The engine runs each dedicated worker on a thread of this name.
    assert.ok(threads.includes('WebCore: Worker'), threads.join(', '));
  });
});
