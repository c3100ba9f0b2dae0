// Stream channels: ordered, sealed message channels to one computer's Bridge
// over the relay, without delivery guarantee. A message that cannot leave
// within its wait, or whose frame exceeds the relay's limit, is dropped.

import { realtime } from './realtime.js';
import { createSendChain } from './send-chain.js';

const encoder = new TextEncoder();

/**
 * @typedef {object} StreamChannel
 * @property {(message: object) => void} send queues a message; never reports a failure
 * @property {number} bufferedAmount bytes queued on the realtime socket
 * @property {() => void} close stops delivering messages of this channel and id
 */

/**
 * @param {string} device the computer's name
 * @param {string} channel the channel name, such as "preview"
 * @param {string} id the channel id
 * @param {(message: object) => void} onMessage gets each message opened, in arrival order
 * @returns {StreamChannel}
 */
export function openStream(device, channel, id, onMessage) {
  realtime.start();
  const chain = createSendChain({ isReady: () => realtime.isReady(device) });
  const removeRoute = realtime.addStream(device, channel, id, onMessage);

  return {
    send(message) {
      // Sealing starts at once when it can, so that the crypto of queued
      // messages overlaps; the frames still leave in order.
      const early = realtime.cipher?.seal(device, channel, id, message);
      early?.catch(() => {});
      chain.enqueue(async () => {
        const body = await (early ?? realtime.cipher.seal(device, channel, id, message));
        const head = JSON.stringify({ type: 'stream', to: device, channel, id, body: '' });
        const limit = relayFrameBytes();
        const size = encoder.encode(head).length + body.length;
        if (limit > 0 && size > limit) {
          console.warn(`Stream frame of ${size} bytes exceeds the relay limit of ${limit} bytes; dropped`);
          return;
        }
        realtime.send(JSON.stringify({ type: 'stream', to: device, channel, id, body }));
      });
    },
    get bufferedAmount() {
      return realtime.bufferedAmount;
    },
    close() {
      removeRoute();
    },
  };
}

/**
 * The relay's largest frame in bytes. The page always reaches Bridges through
 * the relay, so this is never 0.
 */
export function relayFrameBytes() {
  return realtime.frameBytes;
}
