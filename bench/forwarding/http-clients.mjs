// The clients of the forwarding benchmark: curl for bulk downloads and
// uploads (a process of its own, so the bench's event loop is not on the
// path), and raw loopback sockets for the small GETs, timed from the first
// byte of the connection or the request to the last byte of the answer.
import { execFile } from 'node:child_process';
import net from 'node:net';

const MiB = 1024 * 1024;
const GET_TIMEOUT_MS = 30000;
// curl's exit code when its --max-time ran out.
const CURL_TIMED_OUT = 28;

/**
 * One transfer with curl, stopped after `limitSeconds`; answers the bytes it
 * carried (`size` names curl's count: size_download or size_upload). Any
 * other failure (a transfer cut short) rejects.
 */
function curlTransfer(url, args, size, limitSeconds) {
  return new Promise((ok, fail) => {
    execFile(
      'curl',
      ['--silent', '--show-error', '--fail', '--noproxy', '*', '--max-time', String(limitSeconds), '-o', '/dev/null', '-w', `%{${size}}`, ...args, url],
      (error, stdout) => {
        if (error && error.code !== CURL_TIMED_OUT) fail(new Error(`curl ${url}: ${error.message}`));
        else ok(Number(stdout));
      },
    );
  });
}

/**
 * `count` transfers at once, each carrying `bytes`. The rate is the
 * aggregate over the time from the first start to the last end; a road too
 * slow to finish within `limitSeconds` is measured on what it carried by then
 * (`complete` false), so that one slow road cannot stretch the run.
 * @param {() => Promise<number>} transfer one transfer; answers the bytes carried
 * @returns {Promise<{rate: number, complete: boolean, carried: number}>} rate in MiB/s, bytes carried
 */
async function transfersRate(what, transfer, bytes, count, limitSeconds) {
  const start = process.hrtime.bigint();
  const sizes = await Promise.all(Array.from({ length: count }, transfer));
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const carried = sizes.reduce((sum, size) => sum + size, 0);
  const complete = sizes.every((size) => size === bytes);
  if (!complete && seconds < limitSeconds) throw new Error(`${what} carried ${carried} of ${count * bytes} bytes`);
  return { rate: carried / MiB / seconds, complete, carried };
}

/**
 * `count` downloads of `bytes` each at once from the target server, of its
 * text pattern or of random bytes.
 * @param {'text'|'random'} [kind]
 * @returns {Promise<{rate: number, complete: boolean, carried: number}>} see transfersRate
 */
export function downloadRate(origin, bytes, count = 1, limitSeconds = 600, kind = 'text') {
  return urlRate(`${origin}/bytes?n=${bytes}&kind=${kind}`, bytes, count, limitSeconds);
}

/**
 * `count` downloads of `url`, which answers `bytes`, at once.
 * @returns {Promise<{rate: number, complete: boolean, carried: number}>} see transfersRate
 */
export function urlRate(url, bytes, count = 1, limitSeconds = 600) {
  return transfersRate(`downloads of ${url}`, () => curlTransfer(url, [], 'size_download', limitSeconds), bytes, count, limitSeconds);
}

/**
 * `count` uploads at once of the file `file`, of `bytes`, to the target
 * server, each as one PUT that the server reads whole before it answers.
 * @returns {Promise<{rate: number, complete: boolean, carried: number}>} see transfersRate
 */
export function uploadRate(origin, file, bytes, count = 1, limitSeconds = 600) {
  const url = `${origin}/upload`;
  // Without the "Expect: 100-continue" curl would wait for a go-ahead first.
  const args = ['-H', 'Expect:', '-T', file];
  return transfersRate(`uploads to ${url}`, () => curlTransfer(url, args, 'size_upload', limitSeconds), bytes, count, limitSeconds);
}

/** Reads one HTTP answer with a Content-Length from `socket`; rejects on close or time-out. */
function readAnswer(socket) {
  return new Promise((ok, fail) => {
    let head = Buffer.alloc(0);
    let bodyLeft = -1;
    const timer = setTimeout(() => done(new Error(`no answer in ${GET_TIMEOUT_MS} ms`)), GET_TIMEOUT_MS);
    const onData = (chunk) => {
      if (bodyLeft < 0) {
        head = Buffer.concat([head, chunk]);
        const end = head.indexOf('\r\n\r\n');
        if (end < 0) return;
        const text = head.subarray(0, end).toString('latin1');
        const length = /\r\ncontent-length:\s*(\d+)/i.exec(text);
        if (!/^HTTP\/1\.1 200 /.test(text) || !length) return done(new Error(`unexpected answer: ${text.split('\r\n')[0]}`));
        bodyLeft = Number(length[1]) - (head.length - end - 4);
      } else {
        bodyLeft -= chunk.length;
      }
      if (bodyLeft <= 0) done(null);
    };
    const onClose = () => done(new Error('the connection closed before the answer was whole'));
    const done = (error) => {
      clearTimeout(timer);
      socket.off('data', onData);
      socket.off('close', onClose);
      socket.off('error', onClose);
      if (error) fail(error);
      else ok();
    };
    socket.on('data', onData);
    socket.once('close', onClose);
    socket.once('error', onClose);
  });
}

function connect(host, port) {
  return new Promise((ok, fail) => {
    const socket = net.connect(port, host);
    socket.setNoDelay(true);
    socket.once('connect', () => ok(socket));
    socket.once('error', fail);
  });
}

const request = (host) => `GET /small HTTP/1.1\r\nHost: ${host}\r\n\r\n`;

/**
 * Times `count` GETs of 1 KiB, each on a fresh connection (connect, ask,
 * read the whole answer) or all on one kept-alive connection.
 * @returns {Promise<number[]>} milliseconds, in the order made
 */
export async function getTimes(host, port, count, { fresh }) {
  const times = [];
  const kept = fresh ? null : await connect(host, port);
  try {
    // A few rounds first, so that nothing is measured cold.
    for (let i = -5; i < count; i++) {
      const start = process.hrtime.bigint();
      const socket = kept ?? (await connect(host, port));
      const answer = readAnswer(socket);
      socket.write(request(`${host}:${port}`));
      await answer;
      const ms = Number(process.hrtime.bigint() - start) / 1e6;
      if (!kept) socket.destroy();
      if (i >= 0) times.push(ms);
    }
  } finally {
    kept?.destroy();
  }
  return times;
}

/** Median and 99th percentile of a list of times. */
export function percentiles(times) {
  const sorted = [...times].sort((a, b) => a - b);
  const at = (share) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * share))];
  return { median: at(0.5), p99: at(0.99) };
}
