// A chatty connection (an interactive session, a socket that sends small
// messages many times a second) through a port forwarded in the shipped
// pages, across a cut of the relay and across a while with the computer
// offline. Messages lost meanwhile are sent again afterwards; the connection
// used to be reset because those repeats, behind the new messages, put the
// page more than the Bridge's 32 messages ahead. Every byte must come back
// from the echo server whole and in order, and the connection stay open.

import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, it } from 'node:test';
import { startDevService } from '../../../tools/dev-service/service.js';
import { App, sleep } from '../support/app.js';
import { DEVICE, forwardThroughPanel, signIn } from '../support/shipped-forwarding.js';

const TARGET_HOST = '127.0.0.2';
const MESSAGE_BYTES = 64;
// How long the client writes before and after the fault, and how long the
// last echoes may take to come back.
const WRITE_BEFORE_MS = 1500;
const WRITE_AFTER_MS = 3000;
const DRAIN_MS = 30000;
// Shorter than the time after which either side gives a stalled connection up.
const OUTAGE_MS = 7000;
// How long the relay holds frames before it is cut: what it loses with them.
const HELD_BACK_MS = 200;

let service;
let echo;
let app;
let localPort;

function startEcho() {
  const server = net.createServer((socket) => {
    socket.on('error', () => {});
    socket.pipe(socket);
  });
  return new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(0, TARGET_HOST, () => ok(server));
  });
}

/** Message `n`: its number in text, padded to the message size, so that a hole or a swap shows. */
function message(n) {
  return Buffer.from(`${n}`.padStart(MESSAGE_BYTES - 1, '.') + '\n');
}

/**
 * Writes `rate` messages a second through the forwarded port while `fault`
 * runs, then for a while after it, and waits for the echo of everything.
 * Answers what came back and how the connection ended.
 */
async function chatThrough(rate, fault) {
  const socket = net.connect({ host: '127.0.0.1', port: localPort });
  await new Promise((ok, fail) => {
    socket.once('connect', ok);
    socket.once('error', fail);
  });
  const received = [];
  let receivedBytes = 0;
  let ended = null;
  socket.on('data', (chunk) => {
    received.push(chunk);
    receivedBytes += chunk.length;
  });
  const ending = new Promise((ok) => {
    socket.once('error', (error) => ok((ended = `error ${error.code}`)));
    socket.once('end', () => ok((ended = 'end')));
    socket.once('close', () => ok((ended ??= 'close')));
  });
  let sent = 0;
  const started = Date.now();
  // Writes what is due by the clock, so that timer delays do not lower the rate.
  const writer = setInterval(() => {
    const due = Math.floor(((Date.now() - started) * rate) / 1000);
    while (sent < due && !ended) socket.write(message(++sent));
  }, 1);
  try {
    await sleep(WRITE_BEFORE_MS);
    await fault();
    await sleep(WRITE_AFTER_MS);
  } finally {
    clearInterval(writer);
  }
  const expected = sent * MESSAGE_BYTES;
  const deadline = Date.now() + DRAIN_MS;
  while (!ended && receivedBytes < expected && Date.now() < deadline) await sleep(50);
  const outcome = ended;
  socket.end();
  await Promise.race([ending, sleep(5000)]);
  socket.destroy();
  return { sent, received: Buffer.concat(received), outcome };
}

/** Asserts that the echo is every message sent, in order, on a connection still open. */
function assertWhole({ sent, received, outcome }) {
  assert.equal(outcome, null, `the connection ended (${outcome}) after ${received.length / MESSAGE_BYTES} of ${sent} messages`);
  assert.equal(received.length, sent * MESSAGE_BYTES, `${received.length / MESSAGE_BYTES} of ${sent} messages came back`);
  for (let n = 1; n <= sent; n++) {
    const at = (n - 1) * MESSAGE_BYTES;
    if (!received.subarray(at, at + MESSAGE_BYTES).equals(message(n))) {
      assert.fail(`message ${n} came back as ${JSON.stringify(received.subarray(at, at + MESSAGE_BYTES).toString())}`);
    }
  }
}

before(async () => {
  service = await startDevService({ port: 0, targetHost: TARGET_HOST });
  echo = await startEcho();
  app = await App.start();
  await signIn(app, service);
  localPort = Number(new URL(await forwardThroughPanel(app, echo.address().port)).port);
});
after(async () => {
  await app?.stop();
  if (echo) await new Promise((ok) => echo.close(() => ok()));
  await service?.close();
});

describe('a chatty connection through a port forwarded from the shipped app page', () => {
  const faults = {
    // The relay holds frames back a moment, so that the cut loses the page's
    // last messages as a restarting relay loses what it was passing on.
    'a cut of the relay': async () => {
      service.relay.faults = { delayMs: HELD_BACK_MS, duplicate: false };
      await sleep(HELD_BACK_MS);
      service.relay.cut();
      service.relay.faults = { delayMs: 0, duplicate: false };
    },
    [`the computer offline for ${OUTAGE_MS / 1000} s`]: async () => {
      await service.setComputerOnline(DEVICE, false);
      await sleep(OUTAGE_MS);
      await service.setComputerOnline(DEVICE, true);
    },
  };
  for (const rate of [100, 1000]) {
    for (const [name, fault] of Object.entries(faults)) {
      it(`comes through ${name} whole and in order at ${rate} messages a second`, async () => {
        assertWhole(await chatThrough(rate, fault));
      });
    }
  }
});
