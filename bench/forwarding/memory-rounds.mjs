// The memory of the window's web process under sustained forwarding, in the
// real program: a port forwarded through the shipped pages (signed in on the
// landing page, added in the Remote preview panel), and rounds of local
// clients that each fetch many answers on one kept-alive connection. After
// each round and a quiet spell, the web process's RSS, private memory and PSS
// are read from /proc. The first round is the baseline: it holds what the road needs once
// (code, caches, the sealing keys, the worker). Each further round is printed
// as its change from the round before and from the first.
//
// Every series runs in a program of its own: answers of text (which the
// sealed stream compresses, inflated by the page) and of random bytes (sealed
// as they are); uploads of the same two kinds (compressed by the page before
// sealing), with a short answer each.
//
//   node bench/forwarding/memory-rounds.mjs [--rounds 5] [--clients 10] [--answers 300]
//     [--answer-kib 64] [--idle-seconds 8] [--series download-text,download-random,upload-text,upload-random]
//
// Needs a display (DISPLAY) and the test build (CADRA_BIN, with the control
// channel).
import { randomBytes } from 'node:crypto';
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { parseArgs } from 'node:util';

import { startDevService } from '../../tools/dev-service/service.js';
import { App, sleep } from '../../tests/e2e/support/app.js';
import { forwardThroughPanel, signIn } from '../../tests/e2e/support/shipped-forwarding.js';
import { pssKiB } from '../support/process-memory.js';
import { helperProcesses } from './cpu-time.mjs';

const KiB = 1024;
const MiB = 1024 * KiB;
const TARGET_HOST = '127.0.0.2';
const ANSWER_TIMEOUT_MS = 60000;
const GOAL = 0.05;
const SERIES = ['download-text', 'download-random', 'upload-text', 'upload-random'];

function options() {
  const { values } = parseArgs({
    options: {
      rounds: { type: 'string', default: '5' },
      clients: { type: 'string', default: '10' },
      answers: { type: 'string', default: '300' },
      'answer-kib': { type: 'string', default: '64' },
      'idle-seconds': { type: 'string', default: '8' },
      series: { type: 'string', default: SERIES.join(',') },
    },
  });
  const chosen = { series: values.series.split(',') };
  for (const name of chosen.series) if (!SERIES.includes(name)) throw new Error(`--series: unknown series ${name}`);
  for (const name of ['rounds', 'clients', 'answers', 'answer-kib', 'idle-seconds']) {
    const value = Number(values[name]);
    if (!Number.isInteger(value) || value < (name === 'idle-seconds' ? 0 : 1)) throw new Error(`--${name} must be a whole number`);
    chosen[name.replace(/-(.)/g, (_, c) => c.toUpperCase())] = value;
  }
  if (chosen.rounds < 2) throw new Error('--rounds must be at least 2: the first is the baseline');
  return chosen;
}

const note = (text) => process.stderr.write(`memory rounds: ${text}\n`);

/**
 * Text as a dev server sends it: lines of a JSON listing whose numbers and
 * names vary, so that it compresses as pages and scripts do rather than as
 * one repeated phrase.
 */
function sampleText(bytes) {
  const words = ['route', 'component', 'render', 'props', 'state', 'import', 'export', 'module', 'value', 'index'];
  let text = '';
  for (let line = 0; text.length < bytes; line++) {
    text += `{"id": ${line}, "name": "${words[line % 10]}-${words[(line * 7) % 10]}", "size": ${(line * 7919) % 100000}, "ok": ${line % 3 === 0}},\n`;
  }
  return Buffer.from(text.slice(0, bytes));
}

/**
 * The target web server: GET answers the series' body; POST reads the
 * client's body and answers with its length.
 */
function startTarget(body) {
  const server = http.createServer((req, res) => {
    if (req.method === 'POST') {
      let length = 0;
      req.on('data', (chunk) => (length += chunk.length));
      req.on('end', () => {
        const answer = String(length);
        res.writeHead(200, { 'content-type': 'text/plain', 'content-length': answer.length });
        res.end(answer);
      });
      return;
    }
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
    res.end(body);
  });
  server.keepAliveTimeout = 120_000;
  return new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(0, TARGET_HOST, () => ok(server));
  });
}

/** One request on a kept-alive agent; answers the length of the answer. */
function request(agent, port, upload) {
  return new Promise((ok, fail) => {
    const req = http.request(
      { agent, host: '127.0.0.1', port, method: upload ? 'POST' : 'GET', path: '/', timeout: ANSWER_TIMEOUT_MS },
      (res) => {
        let length = 0;
        res.on('data', (chunk) => (length += chunk.length));
        res.on('end', () => (res.statusCode === 200 ? ok(length) : fail(new Error(`answer ${res.statusCode}`))));
        res.on('error', fail);
      },
    );
    req.on('timeout', () => req.destroy(new Error(`no answer in ${ANSWER_TIMEOUT_MS} ms`)));
    req.on('error', fail);
    if (upload) req.setHeader('content-length', upload.length);
    req.end(upload ?? undefined);
  });
}

/** One round: every client makes its requests one after another on a connection of its own. */
async function round(port, { clients, answers }, body, upload) {
  const clientRun = async () => {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    try {
      for (let i = 0; i < answers; i++) {
        const length = await request(agent, port, upload ? body : null);
        const expected = upload ? String(body.length).length : body.length;
        if (length !== expected) throw new Error(`an answer of ${length} bytes, not ${expected}`);
      }
    } finally {
      agent.destroy();
    }
  };
  await Promise.all(Array.from({ length: clients }, clientRun));
}

/** A field of /proc/PID/smaps_rollup in KiB; 0 when the process has gone. */
function rollupKiB(pid, field) {
  try {
    return Number(new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))[1]);
  } catch {
    return 0;
  }
}

/**
 * RSS, private memory (pages no other process maps) and PSS in KiB of the
 * program's web processes, summed. The goal is read on RSS: the PSS of shared
 * libraries moves with the other programs that map them, and private memory
 * is a small base on which a few MiB of the engine's caches read as a large
 * share.
 */
function webProcessMemory(app) {
  const memory = { rss: 0, own: 0, pss: 0 };
  for (const { pid, name } of helperProcesses(app.process.pid)) {
    if (!name.startsWith('WebKitWebProc')) continue;
    memory.rss += rollupKiB(pid, 'Rss');
    memory.own += rollupKiB(pid, 'Private_Clean') + rollupKiB(pid, 'Private_Dirty');
    memory.pss += pssKiB(pid);
  }
  return memory;
}

async function runSeries(name, opts) {
  const [direction, kind] = name.split('-');
  const upload = direction === 'upload';
  const body = kind === 'text' ? sampleText(opts.answerKib * KiB) : randomBytes(opts.answerKib * KiB);
  const service = await startDevService({ port: 0, targetHost: TARGET_HOST });
  const target = await startTarget(body);
  let app;
  try {
    note(`${name}: starting the program and forwarding the port`);
    app = await App.start();
    await signIn(app, { address: service.address, accountKey: service.accountKey });
    const origin = await forwardThroughPanel(app, target.address().port);
    const port = Number(new URL(origin).port);
    // The panel settles after the port opened; one short round first warms the road.
    await round(port, { clients: 1, answers: 5 }, body, upload);
    await sleep(opts.idleSeconds * 1000);
    const memory = [webProcessMemory(app)];
    for (let n = 1; n <= opts.rounds; n++) {
      const started = performance.now();
      await round(port, opts, body, upload);
      const seconds = (performance.now() - started) / 1000;
      await sleep(opts.idleSeconds * 1000);
      memory.push({ ...webProcessMemory(app), seconds });
      note(`${name}: round ${n} in ${seconds.toFixed(1)} s, web process RSS ${(memory[n].rss / KiB).toFixed(1)} MiB`);
    }
    return memory;
  } finally {
    await app?.stop();
    await new Promise((ok) => target.close(ok));
    target.closeAllConnections();
    await service.close();
  }
}

const fmt = (n, digits = 1) => (Number.isFinite(n) ? n.toFixed(digits) : '—');
const row = (label, ...cells) => console.log(label.padEnd(28) + cells.map((c) => String(c).padStart(13)).join(''));
const change = (now, before) => `${now >= before ? '+' : ''}${fmt(((now - before) / before) * 100, 1)}%`;

function printSeries(name, memory, opts) {
  const perRound = (opts.clients * opts.answers * opts.answerKib) / KiB;
  console.log();
  console.log(`${name}: ${opts.clients} clients × ${opts.answers} × ${opts.answerKib} KiB (${fmt(perRound)} MiB per round)`);
  row('web process (MiB)', 'RSS', 'private', 'PSS', 'RSS vs prev', 'priv vs prev', 'RSS vs 1st', 'round s');
  row('before round 1', fmt(memory[0].rss / KiB), fmt(memory[0].own / KiB), fmt(memory[0].pss / KiB));
  const first = memory[1];
  let worst = 0;
  for (let n = 1; n < memory.length; n++) {
    const { rss, own, pss, seconds } = memory[n];
    const prev = memory[n - 1];
    const further = n > 1;
    if (further) worst = Math.max(worst, Math.abs(rss - prev.rss) / prev.rss);
    row(
      `after round ${n}${n === 1 ? ' (baseline)' : ''}`,
      fmt(rss / KiB),
      fmt(own / KiB),
      fmt(pss / KiB),
      further ? change(rss, prev.rss) : '',
      further ? change(own, prev.own) : '',
      further ? change(rss, first.rss) : '',
      fmt(seconds),
    );
  }
  row(`goal: RSS, each round after the 1st < ${GOAL * 100}%`, `worst ${fmt(worst * 100)}%`, worst < GOAL ? 'met' : 'not met');
}

async function main() {
  const opts = options();
  console.log(`memory rounds: ${opts.rounds} rounds, ${opts.idleSeconds} s idle before each reading; program ${process.env.CADRA_BIN ?? 'of this tree'}`);
  for (const name of opts.series) printSeries(name, await runSeries(name, opts), opts);
}

await main();
