// Half-closed connections through a port forwarded in the shipped pages, as
// real TCP clients make them (`shutdown(SHUT_WR)`, as `nc -N`, ncat and
// Docker's CloseWrite do), against the development service in both of its
// modes: its own Bridge, which answers every end of a connection, and a
// Bridge that speaks only the base protocol and never answers "fin", "close"
// or "stop". Against the latter the page reset every half-closed connection
// still open 30 s after the half-close: its stall check waited for an answer
// to the "fin" that such a Bridge never gives. Each case must arrive whole
// with a clean end, across a computer offline for 7 s and a relay cut as
// well; an end made during an outage must still reach the other side.
//
// The cases of one mode run at once, each on its own connection through one
// app, on one timeline: the computer goes offline at 10 s for 7 s, and the
// relay is cut at 30 s; the longest case ends after about 80 s.

import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, it } from 'node:test';
import { startDevService } from '../../../tools/dev-service/service.js';
import { App, sleep, waitFor } from '../support/app.js';
import { DEVICE, forwardThroughPanel, signIn, startCaseServer } from '../support/shipped-forwarding.js';

const TARGET_HOST = '127.0.0.2';
const KiB = 1024;
const OFFLINE_AT_MS = 10000;
const OFFLINE_MS = 7000;
const CUT_AT_MS = 30000;
// How long the relay holds frames before it is cut: what it loses with them.
const HELD_BACK_MS = 200;
// The server's streams: a piece every PACE_MS.
const PACE_MS = 125;
const REQUEST = pattern(0, 1000, 7);
const ANSWER = pattern(0, 100 * KiB, 3);
// How long an end made during an outage may take to arrive once it is over.
const ARRIVAL_MS = 20000;
// The longest pause of a stream once the page's relay connection is back
// after the cut, with the full development service.
const LONGEST_PAUSE_MS = 5000;

/**
 * Bytes `from` to `from + bytes` of a stream whose byte i is a function of i,
 * so that a lost, doubled or misplaced piece shows.
 */
function pattern(from, bytes, step = 5) {
  const data = Buffer.alloc(bytes);
  for (let i = 0; i < bytes; i += 1) {
    const at = from + i;
    data[i] = (at * step + (at >> 11)) & 0xff;
  }
  return data;
}

/**
 * One mode's run: the service, a server whose connections each start with a
 * line naming their case, the app with the port forwarded, and the outages.
 */
class Run {
  /** @type {{offline: Array<() => void>, cut: Array<() => void>}} actions of the cases at the start of each outage */
  during = { offline: [], cut: [] };
  /** When the page's relay connection was back after the cut. */
  channelBackAt = 0;

  /** @param {object} options the service's options */
  async start(options) {
    this.service = await startDevService({ port: 0, targetHost: TARGET_HOST, ...options });
    this.target = await startCaseServer(TARGET_HOST);
    this.app = await App.start();
    await signIn(this.app, this.service);
    this.localPort = Number(new URL(await forwardThroughPanel(this.app, this.target.port)).port);
    this.startedAt = Date.now();
  }

  async outages() {
    const { service } = this;
    await sleep(OFFLINE_AT_MS);
    await service.setComputerOnline(DEVICE, false);
    await sleep(1000);
    for (const act of this.during.offline) act();
    await sleep(OFFLINE_MS - 1000);
    await service.setComputerOnline(DEVICE, true);
    await sleep(CUT_AT_MS - OFFLINE_AT_MS - OFFLINE_MS);
    service.relay.faults = { delayMs: HELD_BACK_MS, duplicate: false };
    for (const act of this.during.cut) act();
    await sleep(HELD_BACK_MS / 2);
    service.relay.cut();
    service.relay.faults = { delayMs: 0, duplicate: false };
    await sleep(100);
    await waitFor(() => service.relay.pageConnections > 0, { what: 'the page back on the relay', timeout: 15000, interval: 20 });
    this.channelBackAt = Date.now();
  }

  /**
   * Opens a connection to the forwarded port for one case, announced to the
   * server by its line; answers the client's socket and the server's, paused.
   * @param {string} name
   */
  async connect(name) {
    const served = this.target.served(name);
    const client = net.connect({ host: '127.0.0.1', port: this.localPort, allowHalfOpen: true });
    await new Promise((ok, fail) => {
      client.once('connect', ok);
      client.once('error', fail);
    });
    client.write(`${name}\n`);
    return { client, server: await served };
  }

  async stop() {
    await this.app?.stop();
    await this.target?.close();
    await this.service?.close();
  }
}

/**
 * How a socket's reading ends ("end" after a clean end, else the error
 * code), what it read, and when each piece came.
 * @param {net.Socket} socket
 */
function reading(socket) {
  const chunks = [];
  const arrivals = [];
  socket.on('data', (chunk) => {
    chunks.push(chunk);
    arrivals.push(Date.now());
  });
  socket.resume();
  const ended = new Promise((ok) => {
    socket.once('error', (error) => ok(error.code ?? 'error'));
    socket.once('end', () => ok('end'));
    socket.once('close', () => ok('close'));
  });
  return { ended, arrivals, data: () => Buffer.concat(chunks) };
}

/**
 * How `ending` settles within `ms`, else "still open". The wait ends with it,
 * so that no timer keeps the test's process alive.
 * @param {Promise<string>} ending
 */
function within(ending, ms) {
  /** @type {ReturnType<typeof setTimeout>|undefined} */
  let timer;
  const bound = new Promise((ok) => {
    timer = setTimeout(() => ok('still open'), ms);
  });
  return Promise.race([ending, bound]).finally(() => clearTimeout(timer));
}

/** Streams `seconds` of data at `rate` bytes a second, then ends the socket. */
function stream(socket, seconds, rate) {
  const piece = Math.round((rate * PACE_MS) / 1000);
  const pieces = Math.round((seconds * 1000) / PACE_MS);
  let sent = 0;
  const timer = setInterval(() => {
    if (socket.destroyed) return clearInterval(timer);
    socket.write(pattern(sent * piece, piece));
    sent += 1;
    if (sent === pieces) {
      clearInterval(timer);
      socket.end();
    }
  }, PACE_MS);
  socket.on('close', () => clearInterval(timer));
  return pieces * piece;
}

/**
 * A client that sends its request and half-closes at once; the server reads
 * the request to its end, then `answer`s. Resolves with what both sides saw.
 * @param {Run} run
 * @param {string} name
 * @param {(socket: net.Socket) => Promise<Buffer>|Buffer} answer what the server does; answers the bytes it sends
 */
async function halfClosed(run, name, answer) {
  const { client, server } = await run.connect(name);
  const received = reading(client);
  const request = reading(server);
  client.end(REQUEST);
  const requestEnd = await within(request.ended, 60000);
  const expected = requestEnd === 'end' ? await answer(server) : Buffer.alloc(0);
  const ended = await within(received.ended, 150000);
  client.destroy();
  return { requestEnd, request: request.data(), ended, data: received.data(), expected, arrivals: received.arrivals };
}

/**
 * The cases, each started at once on a run: name → a promise of what its
 * client and server saw.
 * @param {Run} run
 */
function startCases(run) {
  const cases = new Map();
  cases.set('a half-close followed by a 75 s stream', halfClosed(run, 'stream 75 s', (socket) => pattern(0, stream(socket, 75, 1024 * KiB))));
  cases.set(
    'a half-close followed by 45 s of silence, then the answer',
    halfClosed(run, 'silence 45 s', async (socket) => {
      await sleep(45000);
      socket.end(ANSWER);
      return ANSWER;
    }),
  );
  // The stream is slower than one acknowledgement size (1 MiB) per repeat
  // time of the Bridge, so that the page acknowledges it less often than the
  // Bridge asks.
  cases.set(
    'a half-closed 50 s stream across the offline computer and the relay cut',
    halfClosed(run, 'stream 50 s', (socket) => pattern(0, stream(socket, 50, 512 * KiB))),
  );
  for (const outage of ['offline', 'cut']) {
    cases.set(`a half-close during the ${outage}`, endDuring(run, `half-close ${outage}`, outage, 'half-close'));
    cases.set(`a client's reset during the ${outage}`, endDuring(run, `reset ${outage}`, outage, 'reset'));
  }
  return cases;
}

/**
 * A client that connects at once and, at the start of an outage, either
 * sends its request and half-closes (the server answers once it has read the
 * end) or resets its connection.
 * @param {Run} run
 * @param {string} name
 * @param {'offline'|'cut'} outage
 * @param {'half-close'|'reset'} end
 */
async function endDuring(run, name, outage, end) {
  const { client, server } = await run.connect(name);
  const received = reading(client);
  const request = reading(server);
  await new Promise((ok) => {
    run.during[outage].push(() => {
      if (end === 'reset') client.resetAndDestroy();
      else client.end(REQUEST);
      ok(undefined);
    });
  });
  const endedAt = Date.now();
  const requestEnd = await within(request.ended, ARRIVAL_MS + OFFLINE_MS);
  if (end === 'reset') return { requestEnd, afterMs: Date.now() - endedAt };
  if (requestEnd === 'end') server.end(ANSWER);
  const ended = await within(received.ended, ARRIVAL_MS);
  client.destroy();
  return { requestEnd, request: request.data(), ended, data: received.data(), expected: ANSWER, arrivals: received.arrivals };
}

/** The longest time without data at the client from `from` until its last piece. */
function longestPause(arrivals, from) {
  let longest = 0;
  let previous = from;
  for (const at of arrivals) {
    if (at < from) continue;
    longest = Math.max(longest, at - previous);
    previous = at;
  }
  return longest;
}

const MODES = {
  'the full development service': { full: true, options: {} },
  'a Bridge that speaks only the base protocol': { full: false, options: { baseProtocol: true } },
};

for (const [mode, { full, options }] of Object.entries(MODES)) {
  describe(`half-closed and ended connections forwarded from the shipped app page, against ${mode}`, () => {
    const run = new Run();
    /** @type {Map<string, Promise<any>>} */
    let cases = new Map();
    let outages = Promise.resolve();
    before(async () => {
      await run.start(options);
      cases = startCases(run);
      outages = run.outages();
    });
    after(() => run.stop());

    const whole = async (name) => {
      const seen = await cases.get(name);
      assert.equal(seen.requestEnd, 'end', 'the server read the end of the request');
      assert.ok(seen.request.equals(REQUEST), `the server read ${seen.request.length} of ${REQUEST.length} bytes`);
      assert.equal(seen.ended, 'end', 'the client read a clean end');
      assert.equal(seen.data.length, seen.expected.length, 'the client read the whole answer');
      assert.ok(seen.data.equals(seen.expected), 'the client read the answer as it was sent');
      return seen;
    };

    it('a half-close followed by a 75 s stream arrives whole with a clean end', () => whole('a half-close followed by a 75 s stream'));
    it('a half-close followed by 45 s of silence, then the answer, arrives whole with a clean end', () =>
      whole('a half-close followed by 45 s of silence, then the answer'));
    it('a half-closed stream across a 7 s offline and a relay cut arrives whole with a clean end', async () => {
      const seen = await whole('a half-closed 50 s stream across the offline computer and the relay cut');
      await outages;
      const pause = longestPause(seen.arrivals, run.channelBackAt);
      // The longest pause once the page is back after the cut; against a
      // Bridge without the service's answers it is reported, not held to.
      console.log(`${mode}: longest pause after the relay cut ${pause} ms`);
      if (full) assert.ok(pause <= LONGEST_PAUSE_MS, `the stream paused ${pause} ms after the page was back`);
    });
    for (const outage of ['offline', 'cut']) {
      it(`a half-close during the ${outage} gets the whole answer with a clean end`, () => whole(`a half-close during the ${outage}`));
      it(`a client's reset during the ${outage} resets the server's connection`, async () => {
        const seen = await cases.get(`a client's reset during the ${outage}`);
        assert.equal(seen.requestEnd, 'ECONNRESET');
      });
    }
  });
}
