// A download whose answer ends with the connection (HTTP/1.0, no length),
// through a port forwarded in the shipped pages. When the relay loses one
// message of it for good, the forwarded connection is given up; its client
// used to read an orderly end after part of the answer and take it for the
// whole (curl exited 0 with a short file). It must see an error instead,
// while the same download without a loss still ends cleanly with every byte.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { createServer } from 'node:net';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { startDevService } from '../../../tools/dev-service/service.js';
import { TUNNEL_HOST_TIMING } from '../../../tools/dev-service/tunnel-host.js';
import { App } from '../support/app.js';
import { DEVICE, forwardThroughPanel, signIn } from '../support/shipped-forwarding.js';

const run = promisify(execFile);
const MiB = 1024 * 1024;
const TARGET_HOST = '127.0.0.2';
// Random bytes, as most downloads are: sealed as they are, in several
// messages of the relay.
const BODY = randomBytes(4 * MiB);
const sha256 = (data) => createHash('sha256').update(data).digest('hex');
// How long the page waits for a missing message before it gives the
// connection up; fixed in the shipped page.
const PAGE_STALL_MS = 30000;
// curl's exit code for a failure in receiving data, a reset among them.
const CURL_RECV_ERROR = 56;

let service;
let target;
let app;
let origin;

/** An HTTP/1.0 server whose answers have no length: the close ends them. */
function startTarget() {
  const server = createServer((socket) => {
    socket.on('error', () => {});
    socket.once('data', () => {
      socket.write('HTTP/1.0 200 OK\r\ncontent-type: application/octet-stream\r\n\r\n');
      socket.end(BODY);
    });
  });
  return new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(0, TARGET_HOST, () => ok(server));
  });
}

/** Downloads the answer; {code, stderr, body} with code 0 when curl succeeded. */
async function download() {
  const args = ['--silent', '--show-error', '--noproxy', '*', '--max-time', '120', `${origin}/download`];
  try {
    const { stdout } = await run('curl', args, { encoding: 'buffer', maxBuffer: 16 * MiB });
    return { code: 0, stderr: '', body: stdout };
  } catch (failure) {
    return { code: failure.code, stderr: String(failure.stderr), body: failure.stdout };
  }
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

describe('a download ended by the close, through a port forwarded from the shipped app page', () => {
  it('ends cleanly with every byte when nothing is lost', async () => {
    const { code, stderr, body } = await download();
    assert.equal(code, 0, stderr);
    assert.equal(body.length, BODY.length);
    assert.equal(sha256(body), sha256(BODY));
  });

  // Either side may give the connection up first: the Bridge when its data
  // goes unacknowledged, the page when the missing message does not come.
  const losses = [
    { name: 'the Bridge gives it up', bridgeGivesUpMs: 3000 },
    { name: 'the page gives it up', bridgeGivesUpMs: 4 * PAGE_STALL_MS },
  ];
  for (const { name, bridgeGivesUpMs } of losses) {
    it(`ends with a reset its client sees when the relay loses a message for good and ${name}`, async () => {
      const bridge = service.bridges.get(DEVICE);
      // The second message of the answer is lost each time it is sent.
      bridge.faults.dropToApp = (message) => message.type === 'bytes' && message.seq === 2;
      bridge.tunnels.timing.giveUpMs = bridgeGivesUpMs;
      try {
        const { code, stderr, body } = await download();
        assert.equal(code, CURL_RECV_ERROR, `curl exited ${code} with ${body.length} of ${BODY.length} bytes: ${stderr}`);
        assert.match(stderr, /reset by peer/);
        assert.ok(body.length < BODY.length, `${body.length} bytes`);
      } finally {
        bridge.faults.dropToApp = null;
        bridge.tunnels.timing.giveUpMs = TUNNEL_HOST_TIMING.giveUpMs;
      }
    });
  }

  it('still carries a whole download afterwards', async () => {
    const { code, stderr, body } = await download();
    assert.equal(code, 0, stderr);
    assert.equal(sha256(body), sha256(BODY));
  });
});
