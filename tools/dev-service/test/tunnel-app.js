// The app's side of the tunnel protocol as the dev service's tests play it,
// over the page's own stream module.

import { openStream } from '../../../web/js/api/stream.js';
import { collectingStream, sleep } from './support.js';

/**
 * Takes one connection's data as the app does: in order, acknowledged once
 * per acknowledgement size written, and a repeat of something already taken
 * answered at once with the last message written. Writing one message takes
 * `writeMs`. Answers the data written so far.
 * @param {{ack: number, writeMs?: number}} options `ack`: the acknowledgement size
 */
export function takeLikeTheApp(tunnel, streamId, { ack, writeMs = 0 }) {
  const chunks = [];
  let next = 1;
  let written = 0;
  let unacked = 0;
  let writing = Promise.resolve();
  const write = async (seq, bytes) => {
    if (writeMs > 0) await sleep(writeMs);
    chunks.push(bytes);
    written = seq;
    unacked += bytes.length;
    if (unacked >= ack) {
      unacked = 0;
      tunnel.stream.send({ type: 'ack', streamId, seq });
    }
  };
  const take = (message) => {
    if (message.type !== 'bytes' || message.streamId !== streamId) return;
    if (message.seq < next) {
      tunnel.stream.send({ type: 'ack', streamId, seq: written });
      return;
    }
    if (message.seq !== next) return;
    next += 1;
    const bytes = Buffer.from(message.data, 'base64');
    writing = writing.then(() => write(message.seq, bytes));
  };
  tunnel.received.forEach(take);
  tunnel.onMessage = take;
  return () => Buffer.concat(chunks);
}

/** Starts a tunnel to a port and waits until the Bridge has paired. */
export async function startTunnel(port) {
  const tunnel = collectingStream(openStream, 'devbox', 'preview');
  tunnel.stream.send({ type: 'start', port });
  await tunnel.next((m) => m.type === 'started');
  return tunnel;
}
