// One kept-alive 1 KiB GET through a forwarded port, taken apart hop by hop:
// the local client, the native reader and the event to the page, the page's
// sealing and its socket, the development service's relay and Bridge
// stand-in, the target, and the same way back. The service and the target run
// in this process, so their hops are stamped by the clock the client uses;
// the page's hops are stamped in the page, whose clock ticks in whole
// milliseconds (see `pageOffset`). Nothing is changed in the program or the
// service: the trace watches the functions every message passes through.
//
//   node bench/forwarding/hop-trace.mjs [--gets 300] [--upload-mib 0]
// `--upload-mib` also traces uploads of that many MiB, of a text pattern and
// of random bytes, on one connection: each data message from the page's seal
// to the credit its acknowledgement brings and on to the next bytes event (0
// gets skips the GETs).
// Needs a display (DISPLAY) and the test build (CADRA_BIN).
import net from 'node:net';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import WebSocket from 'ws';

import { App, sleep } from '../../tests/e2e/support/app.js';
import { benchChunk } from './bench-bytes.mjs';
import { startDevService } from '../../tools/dev-service/service.js';
import { DEVICE, forwardThroughPanel, signIn } from '../../tests/e2e/support/shipped-forwarding.js';

const TARGET_HOST = '127.0.0.2';
const WARM_UP_GETS = 30;
const UPLOAD_WARM_UP_BYTES = 4 * 1024 * 1024;
const UPLOAD_TIMEOUT_MS = 300000;
// The most a local connection may have read and not yet acknowledged.
const CREDIT_WINDOW = 131072;
const GET_TIMEOUT_MS = 10000;
const CONNECT_TIMEOUT_MS = 5000;
const clock = () => performance.timeOrigin + performance.now();

// The stamps of one run, by place; null while nothing is recorded.
let stamps = null;
const stamp = (place, extra) => stamps?.[place].push({ t: clock(), ...extra });
const STREAM_FRAME = '{"type":"stream"';
/** Whether a frame's text, as a string or as UTF-8 bytes, is a stream frame. */
const isStreamFrame = (data) =>
  typeof data === 'string'
    ? data.startsWith(STREAM_FRAME)
    : Buffer.isBuffer(data) && data.subarray(0, STREAM_FRAME.length).toString() === STREAM_FRAME;

let watchingServiceSockets = false;

/** Stamps every sealed stream frame the relay and the Bridge stand-in send and receive. */
function watchServiceSockets() {
  if (watchingServiceSockets) return;
  watchingServiceSockets = true;
  const send = WebSocket.prototype.send;
  const emit = WebSocket.prototype.emit;
  const place = (socket, out) => {
    if (!socket._isServer) return out ? 'bridgeOut' : 'bridgeIn';
    if (socket.role === 'bridge') return out ? 'relayToBridge' : 'relayFromBridge';
    return out ? 'relayToPage' : 'relayFromPage';
  };
  WebSocket.prototype.send = function (data, ...rest) {
    if (stamps && isStreamFrame(data)) stamp(place(this, true));
    return send.call(this, data, ...rest);
  };
  WebSocket.prototype.emit = function (event, data, ...rest) {
    if (stamps && event === 'message' && Buffer.isBuffer(data) && isStreamFrame(data)) {
      stamp(place(this, false));
    }
    return emit.call(this, event, data, ...rest);
  };
}

/** Stamps the tunnel messages the Bridge stand-in handles (opened) and sends (before sealing). */
function watchTunnelHost(tunnels) {
  const handle = tunnels.handle.bind(tunnels);
  const send = tunnels.send;
  tunnels.handle = (id, message) => {
    stamp('bridgeHandle', { type: message?.type, seq: message?.seq });
    return handle(id, message);
  };
  tunnels.send = (id, message) => {
    stamp('bridgeSend', { type: message?.type, seq: message?.seq });
    return send(id, message);
  };
}

/** A web server that answers every request with 1 KiB, stamping when each arrives and is answered. */
function startTarget() {
  const body = Buffer.alloc(1024, 'cadra hop trace ');
  const answer = Buffer.concat([Buffer.from('HTTP/1.1 200 OK\r\nContent-Length: 1024\r\n\r\n'), body]);
  const connections = new Set();
  const server = net.createServer((socket) => {
    connections.add(socket);
    socket.once('close', () => connections.delete(socket));
    socket.setNoDelay(true);
    let head = '';
    socket.on('data', (chunk) => {
      if (head === '') stamp('targetIn');
      head += chunk.toString('latin1');
      let end;
      while ((end = head.indexOf('\r\n\r\n')) >= 0) {
        head = head.slice(end + 4);
        stamp('targetOut');
        socket.write(answer);
      }
    });
    socket.on('error', () => {});
  });
  // Stopping ends the connections still open rather than waiting for them.
  const stop = () =>
    new Promise((ok) => {
      for (const socket of connections) socket.destroy();
      server.close(() => ok());
    });
  return new Promise((ok) => server.listen(0, TARGET_HOST, () => ok({ port: server.address().port, stop })));
}

/** Makes `count` GETs on one kept-alive connection; answers their times (ms), stamping each send and answer. */
async function keptGets(host, port, count) {
  const socket = net.connect({ port, host, timeout: CONNECT_TIMEOUT_MS });
  socket.setNoDelay(true);
  await new Promise((ok, fail) => {
    socket.once('connect', ok);
    socket.once('error', fail);
    socket.once('timeout', () => fail(new Error(`no connection to ${host}:${port} in ${CONNECT_TIMEOUT_MS} ms`)));
  });
  socket.setTimeout(0);
  const request = Buffer.from(`GET /small HTTP/1.1\r\nHost: ${host}:${port}\r\n\r\n`);
  const times = [];
  try {
    for (let i = 0; i < count; i++) {
      const answered = new Promise((ok, fail) => {
        let got = 0;
        let need = Infinity;
        let head = Buffer.alloc(0);
        const timer = setTimeout(() => finish(new Error(`no answer in ${GET_TIMEOUT_MS} ms`)), GET_TIMEOUT_MS);
        const onData = (chunk) => {
          if (need === Infinity) {
            head = Buffer.concat([head, chunk]);
            const end = head.indexOf('\r\n\r\n');
            if (end < 0) return;
            const length = /content-length:\s*(\d+)/i.exec(head.subarray(0, end).toString('latin1'));
            need = end + 4 + Number(length?.[1] ?? 0);
            got = head.length;
          } else {
            got += chunk.length;
          }
          if (got >= need) finish(null);
        };
        const onEnd = () => finish(new Error('the connection closed before the answer was whole'));
        const finish = (error) => {
          clearTimeout(timer);
          socket.off('data', onData);
          socket.off('close', onEnd);
          if (error) fail(error);
          else ok();
        };
        socket.on('data', onData);
        socket.once('close', onEnd);
      });
      const start = clock();
      stamp('clientSend');
      socket.write(request);
      await answered;
      stamp('clientReceive');
      times.push(clock() - start);
    }
  } finally {
    socket.destroy();
  }
  return times;
}

// The page's side: the functions every tunnel message passes through, watched
// while `__hopTraceOn` is set. JSON.stringify sees a message as it is sealed
// (the event that brought its bytes has just run), a write's fields as they
// are handed to the bridge, and a grant of credit; a message event's data is
// a frame as it arrives on the socket, or a message as a worker that opened
// it hands it over; JSON.parse sees a message as soon as it was opened on the
// main thread; WebSocket.send sees a sealed frame leave.
const PAGE_WATCH = `
  if (!window.__hopTrace) {
    const log = [];
    window.__hopTrace = log;
    const { parse, stringify } = JSON;
    const send = WebSocket.prototype.send;
    const now = () => performance.now();
    const isTunnelMessage = (value) => value && typeof value.streamId === 'string' && typeof value.type === 'string';
    const eventData = Object.getOwnPropertyDescriptor(MessageEvent.prototype, 'data');
    Object.defineProperty(MessageEvent.prototype, 'data', {
      ...eventData,
      get() {
        const at = now();
        const value = eventData.get.call(this);
        if (window.__hopTraceOn) {
          if (typeof value === 'string' && value.startsWith('${STREAM_FRAME}')) log.push(['wsIn', at]);
          else if (isTunnelMessage(value?.message)) log.push(['opened', at, value.message.type, value.message.seq]);
        }
        return value;
      },
    });
    JSON.parse = function (text, reviver) {
      const at = now();
      const value = parse.call(JSON, text, reviver);
      if (window.__hopTraceOn && typeof text === 'string' && isTunnelMessage(value)) log.push(['opened', at, value.type, value.seq]);
      return value;
    };
    JSON.stringify = function (value, ...rest) {
      if (window.__hopTraceOn && value && typeof value === 'object' && typeof value.streamId === 'string') {
        if (typeof value.type === 'string') log.push(['seal', now(), value.type, value.seq, value.data?.length]);
        // A write's call text is made from its fields alone: {streamId}.
        else if (Object.keys(value).length === 1) log.push(['write', now()]);
        else if (typeof value.bytes === 'number') log.push(['credit', now(), 'credit', value.bytes]);
      }
      return stringify.call(JSON, value, ...rest);
    };
    WebSocket.prototype.send = function (data) {
      if (window.__hopTraceOn && typeof data === 'string' && data.startsWith('${STREAM_FRAME}')) log.push(['wsOut', now()]);
      return send.call(this, data);
    };
  }
  return true;`;

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const mean = (values) => values.reduce((a, b) => a + b, 0) / values.length;
const p99 = (values) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * 0.99))];

/** Where the first "bytes" message of each sequence number is in the list: repeats are left out. */
function firstSends(list) {
  let highest = 0;
  const found = [];
  list.forEach((entry, index) => {
    if (entry.type === 'bytes' && entry.seq > highest) {
      highest = entry.seq;
      found.push(index);
    }
  });
  return found;
}

/**
 * The page's clock is in whole milliseconds since its own origin; the offset
 * to this process's clock is pinned between the hops around the page: a page
 * stamp comes after the node stamp before it and before the node stamp after
 * it. Answers the middle of that range and its width.
 */
function pageOffset(pairs) {
  let low = -Infinity;
  let high = Infinity;
  for (const [before, page, after] of pairs) {
    // The page's stamp is the start of its millisecond.
    low = Math.max(low, before - (page + 1));
    high = Math.min(high, after - page);
  }
  return { offset: (low + high) / 2, width: high - low };
}

/**
 * Joins the stamps of each GET across places. Frames keep their order on
 * every leg, so the n-th frame a place sees is the n-th of the leg before. A
 * GET whose messages do not line up (an answer the Bridge read in two
 * parts) is left out.
 */
function joinStamps(node, page, count) {
  const pageList = (name) =>
    page.flatMap(([place, t, type, seq], at) => (place === name ? [{ t, type, seq, at }] : []));
  const seals = pageList('seal');
  const wsOut = pageList('wsOut');
  const wsIn = pageList('wsIn');
  const opened = pageList('opened');
  const writes = pageList('write');
  const requests = firstSends(seals);
  const answers = firstSends(node.bridgeSend);
  const gets = [];
  let answer = 0;
  for (let k = 0; k < count; k++) {
    const j = requests[k];
    // The first answer the Bridge sent after the target wrote this one.
    while (answer < answers.length && node.bridgeSend[answers[answer]].t < node.targetOut[k]?.t) answer += 1;
    const m = answers[answer];
    if (j === undefined || m === undefined) break;
    const write = writes.find((entry) => entry.at > opened[m]?.at);
    const handled = node.bridgeHandle[j];
    if (handled?.type !== 'bytes' || handled.seq !== seals[j].seq || opened[m]?.seq !== node.bridgeSend[m].seq || !write) continue;
    gets.push({
      clientSend: node.clientSend[k].t,
      pageSeal: seals[j].t,
      pageWsOut: wsOut[j].t,
      relayFromPage: node.relayFromPage[j].t,
      bridgeIn: node.bridgeIn[j].t,
      bridgeHandle: handled.t,
      targetIn: node.targetIn[k].t,
      targetOut: node.targetOut[k].t,
      bridgeSend: node.bridgeSend[m].t,
      bridgeOut: node.bridgeOut[m].t,
      relayFromBridge: node.relayFromBridge[m].t,
      relayToPage: node.relayToPage[m].t,
      pageWsIn: wsIn[m].t,
      pageOpened: opened[m].t,
      pageWrite: write.t,
      clientReceive: node.clientReceive[k].t,
    });
  }
  return gets;
}

const PAGE_STAMPS = new Set(['pageSeal', 'pageWsOut', 'pageWsIn', 'pageOpened', 'pageWrite']);

/** The hops of the trace, each from one stamp to the next. */
export const HOPS = [
  ['clientSend', 'pageSeal', 'local client → native reader → event in the page'],
  ['pageSeal', 'pageWsOut', 'page seals the message, frame to its socket'],
  ['pageWsOut', 'relayFromPage', 'page socket → relay (network process)'],
  ['relayFromPage', 'bridgeIn', 'relay → Bridge stand-in socket'],
  ['bridgeIn', 'bridgeHandle', 'Bridge stand-in opens the frame'],
  ['bridgeHandle', 'targetIn', 'Bridge stand-in → target'],
  ['targetIn', 'targetOut', 'target answers'],
  ['targetOut', 'bridgeSend', 'target → Bridge stand-in reads the answer'],
  ['bridgeSend', 'bridgeOut', 'Bridge stand-in seals, frame to its socket'],
  ['bridgeOut', 'relayFromBridge', 'Bridge stand-in socket → relay'],
  ['relayFromBridge', 'relayToPage', 'relay routes the frame'],
  ['relayToPage', 'pageWsIn', 'relay → page socket (network process)'],
  ['pageWsIn', 'pageOpened', 'page opens the frame'],
  ['pageOpened', 'pageWrite', 'page checks the message, calls preview_write'],
  ['pageWrite', 'clientReceive', 'preview_write → native write → local client'],
];

const NODE_PLACES = [
  'clientSend', 'clientReceive', 'targetIn', 'targetOut', 'bridgeIn', 'bridgeOut', 'bridgeHandle', 'bridgeSend',
  'relayFromPage', 'relayToPage', 'relayFromBridge', 'relayToBridge',
];

/**
 * Starts a development service and the program, forwards `targetPort`
 * through the shipped pages with the page's side watched, and runs `use`
 * with the program and the local port.
 * @template T
 * @param {number} targetPort
 * @param {(forwarded: {app: App, localPort: number}) => Promise<T>} use
 * @returns {Promise<T>}
 */
async function withForwardedPort(targetPort, use) {
  watchServiceSockets();
  const service = await startDevService({
    port: 0,
    computers: [{ name: DEVICE, displayName: 'Dev computer' }],
    targetHost: TARGET_HOST,
  });
  let app;
  try {
    watchTunnelHost(service.bridges.get(DEVICE).tunnels);
    app = await App.start();
    await signIn(app, { address: service.address, accountKey: service.accountKey });
    const origin = await forwardThroughPanel(app, targetPort);
    await app.evalIn('main', PAGE_WATCH);
    return await use({ app, localPort: Number(new URL(origin).port) });
  } finally {
    stamps = null;
    await app?.stop();
    await service.close();
  }
}

/**
 * Runs `traced` with both sides stamping, started while nothing is on the way.
 * @returns {Promise<{result: any, node: Record<string, Array<{t: number}>>, page: any[]}>}
 */
async function recorded(app, traced) {
  await sleep(200);
  await app.evalIn('main', 'window.__hopTrace.length = 0; window.__hopTraceOn = true; return true;');
  stamps = Object.fromEntries(NODE_PLACES.map((place) => [place, []]));
  const node = stamps;
  let result;
  try {
    result = await traced();
  } finally {
    stamps = null;
  }
  const page = JSON.parse(await app.evalIn('main', 'window.__hopTraceOn = false; return JSON.stringify(window.__hopTrace);'));
  return { result, node, page };
}

/**
 * Moves the page's stamps onto this process's clock and answers each hop's
 * median and mean over the joined rows.
 * @param {Array<Record<string, number>>} joined
 * @param {Array<[number, number, number]>} around node stamps before and after page stamps
 * @param {Array<[string, string, string]>} hopList
 * @param {Set<string>} pageStamps
 */
function hopFigures(joined, around, hopList, pageStamps) {
  const { offset, width } = pageOffset(around);
  for (const entry of joined) for (const name of pageStamps) entry[name] += offset;
  const hops = hopList.map(([from, to, label]) => {
    const spans = joined.map((entry) => entry[to] - entry[from]);
    return { label, median: median(spans), mean: mean(spans), page: pageStamps.has(from) || pageStamps.has(to) };
  });
  return { hops, offsetWidth: width };
}

/**
 * Starts its own target, development service and program, forwards the
 * target's port, and traces `gets` kept-alive GETs through it after the same
 * GETs direct.
 * @returns {Promise<{direct: number[], program: number[], hops: Array<{label: string, median: number, mean: number, page: boolean}>,
 *   offsetWidth: number, traced: number}>} `traced`: the GETs followed through every hop
 */
export async function traceHops({ gets = 300 } = {}) {
  const target = await startTarget();
  try {
    return await withForwardedPort(target.port, async ({ app, localPort }) => {
      await keptGets(TARGET_HOST, target.port, WARM_UP_GETS);
      const direct = await keptGets(TARGET_HOST, target.port, gets);
      await keptGets('127.0.0.1', localPort, WARM_UP_GETS);
      const { result: program, node, page } = await recorded(app, () => keptGets('127.0.0.1', localPort, gets));
      const joined = joinStamps(node, page, gets);
      if (joined.length === 0) throw new Error('no GET could be followed through every hop');
      const around = [];
      for (const get of joined) {
        around.push([get.clientSend, get.pageSeal, get.relayFromPage], [get.clientSend, get.pageWsOut, get.relayFromPage]);
        around.push([get.relayToPage, get.pageWsIn, get.clientReceive], [get.relayToPage, get.pageOpened, get.clientReceive]);
        around.push([get.relayToPage, get.pageWrite, get.clientReceive]);
      }
      return { direct, program, ...hopFigures(joined, around, HOPS, PAGE_STAMPS), traced: joined.length };
    });
  } finally {
    await target.stop();
  }
}

/**
 * A TCP server on the target host that takes whatever comes; `nextCount`
 * answers how much the next connection carried. Connections that carry
 * nothing (the tunnel's checks of the port) are not counted.
 */
function startSink() {
  const connections = new Set();
  const counts = [];
  const waiting = [];
  const server = net.createServer((socket) => {
    connections.add(socket);
    let count = 0;
    socket.on('data', (chunk) => (count += chunk.length));
    socket.on('error', () => {});
    socket.once('end', () => socket.end());
    socket.once('close', () => {
      connections.delete(socket);
      if (count === 0) return;
      const next = waiting.shift();
      if (next) next(count);
      else counts.push(count);
    });
  });
  const nextCount = () => (counts.length ? Promise.resolve(counts.shift()) : new Promise((ok) => waiting.push(ok)));
  const stop = () =>
    new Promise((ok) => {
      for (const socket of connections) socket.destroy();
      server.close(() => ok());
    });
  return new Promise((ok) => server.listen(0, TARGET_HOST, () => ok({ port: server.address().port, nextCount, stop })));
}

/**
 * Sends `bytes` of a kind of data on one new connection, ends it, and waits
 * until the sink has all of it. Answers the seconds from the connection to
 * the sink's count.
 */
async function uploadOnce(port, sink, kind, bytes) {
  const chunk = benchChunk(kind);
  const socket = net.connect({ port, host: '127.0.0.1' });
  socket.on('error', () => {});
  socket.on('data', () => {});
  const start = clock();
  for (let left = bytes; left > 0; left -= chunk.length) {
    if (!socket.write(chunk.subarray(0, Math.min(left, chunk.length)))) await new Promise((ok) => socket.once('drain', ok));
  }
  socket.end();
  let timer;
  const count = await Promise.race([
    sink.nextCount(),
    new Promise((_, fail) => (timer = setTimeout(() => fail(new Error(`the upload did not arrive in ${UPLOAD_TIMEOUT_MS} ms`)), UPLOAD_TIMEOUT_MS))),
  ]).finally(() => clearTimeout(timer));
  socket.destroy();
  if (count !== bytes) throw new Error(`the sink got ${count} of ${bytes} bytes`);
  return (clock() - start) / 1000;
}

/** The hops of one data message of an upload, and back to the bytes event that its credit lets in. */
export const UPLOAD_HOPS = [
  ['pageSeal', 'pageWsOut', 'page seals the data message, frame to its socket'],
  ['pageWsOut', 'relayFromPage', 'page socket → relay (network process)'],
  ['relayFromPage', 'bridgeIn', 'relay → Bridge stand-in socket'],
  ['bridgeIn', 'bridgeHandle', 'Bridge stand-in opens the frame'],
  ['bridgeHandle', 'ackSend', 'Bridge stand-in writes to the target, acknowledges'],
  ['ackSend', 'ackOut', 'Bridge stand-in seals the acknowledgement'],
  ['ackOut', 'relayFromBridge', 'Bridge stand-in socket → relay'],
  ['relayFromBridge', 'relayToPage', 'relay routes the frame'],
  ['relayToPage', 'pageWsIn', 'relay → page socket (network process)'],
  ['pageWsIn', 'pageOpened', 'page opens the frame'],
  ['pageOpened', 'pageCredit', 'page takes the acknowledgement, grants credit'],
  ['pageCredit', 'nextSeal', 'credit → native reader → next bytes event'],
];
const UPLOAD_PAGE_STAMPS = new Set(['pageSeal', 'pageWsOut', 'pageWsIn', 'pageOpened', 'pageCredit', 'nextSeal']);

/**
 * Joins the stamps of each data message of an upload with those of the
 * acknowledgement that first covers it and the credit that acknowledgement
 * brings. Frames keep their order on every leg; a message or frame whose
 * type and number do not line up across places is left out.
 */
function joinUploadStamps(node, page) {
  const withIndex = page.map(([place, t, type, seq, extra], at) => ({ place, t, type, seq, extra, at }));
  const pageList = (name) => withIndex.filter((entry) => entry.place === name);
  const seals = pageList('seal');
  const wsOut = pageList('wsOut');
  const wsIn = pageList('wsIn');
  const opened = pageList('opened');
  const credits = pageList('credit');
  const firstSeals = firstSends(seals).map((j) => seals[j]);
  // The Bridge's messages that grant credit: "opened" and every acknowledgement that goes further.
  const grants = [];
  let acked = 0;
  node.bridgeSend.forEach((sent, k) => {
    if (sent.type === 'opened' || (sent.type === 'ack' && sent.seq > acked)) grants.push(k);
    if (sent.type === 'ack') acked = Math.max(acked, sent.seq);
  });
  const joined = [];
  for (const j of firstSends(seals)) {
    const seal = seals[j];
    const handled = node.bridgeHandle[j];
    if (handled?.type !== 'bytes' || handled.seq !== seal.seq || !wsOut[j] || !node.relayFromPage[j]) continue;
    const g = grants.findIndex((k) => node.bridgeSend[k].type === 'ack' && node.bridgeSend[k].seq >= seal.seq);
    const k = grants[g];
    const credit = credits[g];
    if (k === undefined || !credit || opened[k]?.type !== 'ack' || opened[k].seq !== node.bridgeSend[k].seq || !wsIn[k]) continue;
    const next = firstSeals.find((entry) => entry.at > credit.at);
    if (!next) continue;
    joined.push({
      bytes: (seal.extra / 4) * 3,
      pageSeal: seal.t,
      pageWsOut: wsOut[j].t,
      relayFromPage: node.relayFromPage[j].t,
      bridgeIn: node.bridgeIn[j].t,
      bridgeHandle: handled.t,
      ackSend: node.bridgeSend[k].t,
      ackOut: node.bridgeOut[k].t,
      relayFromBridge: node.relayFromBridge[k].t,
      relayToPage: node.relayToPage[k].t,
      pageWsIn: wsIn[k].t,
      pageOpened: opened[k].t,
      pageCredit: credit.t,
      nextSeal: next.t,
    });
  }
  return { joined, messages: firstSeals.filter((entry) => entry.type === 'bytes').length, acks: grants.length };
}

/**
 * Starts its own sink, development service and program, forwards the sink's
 * port, and uploads `mib` MiB of a kind of data through it on one
 * connection, following each data message from the page's seal to the
 * credit its acknowledgement brings and on to the next bytes event: one turn
 * of the loop whose length, against the credit window, bounds the rate.
 * @param {{mib?: number, kind?: 'text'|'random'}} [options]
 */
export async function traceUpload({ mib = 32, kind = 'random' } = {}) {
  const sink = await startSink();
  try {
    return await withForwardedPort(sink.port, async ({ app, localPort }) => {
      await uploadOnce(localPort, sink, kind, UPLOAD_WARM_UP_BYTES);
      const bytes = mib * 1024 * 1024;
      const { result: seconds, node, page } = await recorded(app, () => uploadOnce(localPort, sink, kind, bytes));
      const { joined, messages, acks } = joinUploadStamps(node, page);
      if (joined.length === 0) throw new Error('no data message could be followed through every hop');
      const around = [];
      for (const entry of joined) {
        around.push([-Infinity, entry.pageSeal, entry.relayFromPage], [-Infinity, entry.pageWsOut, entry.relayFromPage]);
        around.push([entry.relayToPage, entry.pageWsIn, Infinity], [entry.relayToPage, entry.pageOpened, Infinity]);
        around.push([entry.relayToPage, entry.pageCredit, Infinity]);
      }
      return {
        kind,
        mib,
        rate: mib / seconds,
        messages,
        bytesPerMessage: bytes / messages,
        messagesPerAck: messages / acks,
        ...hopFigures(joined, around, UPLOAD_HOPS, UPLOAD_PAGE_STAMPS),
        traced: joined.length,
      };
    });
  } finally {
    await sink.stop();
  }
}

const fmt = (n) => (Number.isFinite(n) ? n.toFixed(3) : '—');
const row = (label, ...cells) => console.log(label.padEnd(52) + cells.map((c) => String(c).padStart(11)).join(''));

/** Prints the hop table of a trace. */
export function printHopTable(trace) {
  const { direct, program } = trace;
  console.log(`kept-alive 1 KiB GET, hop by hop (${trace.traced} of ${program.length} GETs followed through every hop)`);
  row('', 'median', 'p99', 'mean');
  row('direct', fmt(median(direct)), fmt(p99(direct)), fmt(mean(direct)));
  row('through the program', fmt(median(program)), fmt(p99(program)), fmt(mean(program)));
  row('above direct', fmt(median(program) - median(direct)), fmt(p99(program) - p99(direct)), fmt(mean(program) - mean(direct)));
  printHops(trace);
}

/** The hops of a trace, their sum, and how well the page's clock was placed. */
function printHops({ hops, offsetWidth }) {
  console.log();
  row('hop (ms)', 'median', 'mean', 'share');
  const total = hops.reduce((sum, hop) => sum + hop.mean, 0);
  for (const hop of hops) row(`${hop.page ? '*' : ' '} ${hop.label}`, fmt(hop.median), fmt(hop.mean), `${((hop.mean / total) * 100).toFixed(0)}%`);
  row('  sum of the hops', '', fmt(total), '');
  console.log(
    `* stamped in the page, whose clock ticks in whole ms: single hops are ±1 ms, their means hold over many;\n` +
      `  the page's clock was placed against this one to within ${fmt(offsetWidth)} ms`,
  );
}

/** Prints the hop table of an upload trace. */
export function printUploadHopTable(trace) {
  const kindName = trace.kind === 'random' ? 'random bytes' : 'a text pattern';
  console.log(
    `upload of ${trace.mib} MiB of ${kindName} on one connection, hop by hop ` +
      `(${trace.traced} of ${trace.messages} data messages followed through every hop)`,
  );
  console.log(
    `${fmt(trace.rate)} MiB/s; ${Math.round(trace.bytesPerMessage)} bytes per data message; ` +
      `${fmt(trace.messagesPerAck)} data messages per acknowledgement that grants credit`,
  );
  printHops(trace);
  const loop = trace.hops.reduce((sum, hop) => sum + hop.mean, 0);
  console.log(`a credit window of ${CREDIT_WINDOW} bytes per turn of ${fmt(loop)} ms allows ${fmt(CREDIT_WINDOW / 1048576 / (loop / 1000))} MiB/s`);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  const { values } = parseArgs({
    options: { gets: { type: 'string', default: '300' }, 'upload-mib': { type: 'string', default: '0' } },
  });
  const gets = Number(values.gets);
  const uploadMib = Number(values['upload-mib']);
  if (!Number.isInteger(gets) || gets < 0) throw new Error('--gets must be a whole number');
  if (!Number.isInteger(uploadMib) || uploadMib < 0) throw new Error('--upload-mib must be a whole number');
  if (gets > 0) printHopTable(await traceHops({ gets }));
  for (const kind of uploadMib > 0 ? ['text', 'random'] : []) {
    console.log();
    printUploadHopTable(await traceUpload({ mib: uploadMib, kind }));
  }
}
