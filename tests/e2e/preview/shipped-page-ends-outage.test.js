// The ends of a connection through a port forwarded in the shipped pages,
// when they happen while the computer is offline or while the relay is cut.
// The page sent its "fin" and its "close" once: lost on the way, the remote
// server never read the end of a request it was to answer, and a client's
// reset never reached it. Each end must reach the other side whole once the
// outage is over, as data does.

import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, it } from 'node:test';
import { startDevService } from '../../../tools/dev-service/service.js';
import { App, sleep } from '../support/app.js';
import { DEVICE, forwardThroughPanel, signIn, startCaseServer } from '../support/shipped-forwarding.js';

const TARGET_HOST = '127.0.0.2';
// Shorter than the time after which either side gives a stalled connection up.
const OUTAGE_MS = 7000;
// How long the relay holds frames before it is cut: what it loses with them.
const HELD_BACK_MS = 200;
// How long an end may take to arrive once the outage is over. The sides
// repeat every 1.5 s, and the page's relay connection is back within about 2 s.
const ARRIVAL_MS = 20000;
const REQUEST = pattern(1000, 7);
const ANSWER = pattern(100 * 1024, 3);

let service;
let target;
let app;
let localPort;
/** @param {number} bytes @param {number} step */
function pattern(bytes, step) {
  const data = Buffer.alloc(bytes);
  for (let i = 0; i < bytes; i += 1) data[i] = (i * step) & 0xff;
  return data;
}

/**
 * How a socket's reading ends: "end" after a clean end, else the error code.
 * A clean end on the server's side is checked with a write, since node takes
 * a reset after a partial read for the end of data.
 * @param {net.Socket} socket
 * @param {{answer?: Buffer}} [options] `answer`: written on a clean end, and its success checked
 */
function reading(socket, { answer } = {}) {
  const chunks = [];
  socket.on('data', (chunk) => chunks.push(chunk));
  socket.resume();
  const ended = new Promise((ok) => {
    socket.once('error', (error) => ok(error.code ?? 'error'));
    socket.once('end', () => {
      if (!answer) ok('end');
      else socket.end(answer, (error) => ok(error ? 'reset' : 'end'));
    });
    socket.once('close', () => ok('close'));
  });
  return { ended, data: () => Buffer.concat(chunks) };
}

/** @param {Promise<string>} ending */
function within(ending, ms) {
  return Promise.race([ending, sleep(ms).then(() => 'still open')]);
}

/** Opens a connection to the forwarded port for one case, announced to the server by its line. */
async function connect(name) {
  const socket = net.connect({ host: '127.0.0.1', port: localPort, allowHalfOpen: true });
  await new Promise((ok, fail) => {
    socket.once('connect', ok);
    socket.once('error', fail);
  });
  socket.write(`${name}\n`);
  return socket;
}

/**
 * The server's side of a case: resolves with its socket, paused, once the
 * case's connection has come through.
 */
function served(name) {
  return target.served(name);
}

before(async () => {
  service = await startDevService({ port: 0, targetHost: TARGET_HOST });
  target = await startCaseServer(TARGET_HOST);
  app = await App.start();
  await signIn(app, service);
  localPort = Number(new URL(await forwardThroughPanel(app, target.port)).port);
});
after(async () => {
  await app?.stop();
  await target?.close();
  await service?.close();
});

// Each outage runs `during` at its start: with the computer offline, 1 s in;
// for a cut, while the relay holds frames back, just before the cut loses them.
const outages = {
  [`the computer offline for ${OUTAGE_MS / 1000} s`]: async (during) => {
    await service.setComputerOnline(DEVICE, false);
    await sleep(1000);
    await during();
    await sleep(OUTAGE_MS - 1000);
    await service.setComputerOnline(DEVICE, true);
  },
  'a cut of the relay': async (during) => {
    service.relay.faults = { delayMs: HELD_BACK_MS, duplicate: false };
    await during();
    await sleep(HELD_BACK_MS / 2);
    service.relay.cut();
    service.relay.faults = { delayMs: 0, duplicate: false };
  },
};

describe('the ends of a connection forwarded from the shipped app page, during an outage', () => {
  let run = 0;
  for (const [outage, during] of Object.entries(outages)) {
    it(`a client that half-closes during ${outage} gets the whole answer with a clean end`, async () => {
      const name = `half-close ${(run += 1)}`;
      const server = served(name);
      const client = await connect(name);
      const answer = reading(client);
      const request = reading(await server, { answer: ANSWER });
      await during(async () => {
        client.write(REQUEST);
        client.end();
      });
      const ended = await within(answer.ended, ARRIVAL_MS);
      client.destroy();
      assert.equal(await within(request.ended, 0), 'end', 'the server read the end of the request');
      assert.ok(request.data().equals(REQUEST), `the server read ${request.data().length} of ${REQUEST.length} bytes`);
      assert.equal(ended, 'end');
      assert.ok(answer.data().equals(ANSWER), `${answer.data().length} of ${ANSWER.length} bytes of the answer`);
    });

    it(`a client that resets during ${outage} resets the server's connection`, async () => {
      const name = `reset ${(run += 1)}`;
      const server = served(name);
      const client = await connect(name);
      const remote = reading(await server);
      await during(async () => client.resetAndDestroy());
      assert.equal(await within(remote.ended, ARRIVAL_MS), 'ECONNRESET');
    });

    // A client that ended its request first, as an HTTP/1.0 client does,
    // left a connection that the Bridge forgot once two repeats of its answer
    // went unanswered during the outage.
    for (const clientEnded of [false, true]) {
      const first = clientEnded ? ', after the client ended its request,' : '';
      it(`a server that ends its side during ${outage}${first} gets the client everything and a clean end`, async () => {
        const name = `server end ${(run += 1)}`;
        const server = served(name);
        const client = await connect(name);
        const answer = reading(client);
        const socket = await server;
        if (clientEnded) {
          const request = reading(socket);
          client.end();
          assert.equal(await within(request.ended, 5000), 'end');
        }
        await during(async () => socket.end(ANSWER));
        const ended = await within(answer.ended, ARRIVAL_MS);
        client.destroy();
        assert.equal(ended, 'end');
        assert.ok(answer.data().equals(ANSWER), `${answer.data().length} of ${ANSWER.length} bytes`);
      });
    }
  }
});
