// A scripted stand-in for what a port tunnel uses of the page: the stream
// channel to the Bridge (every message the tunnel sends is recorded, and the
// test answers as the Bridge would), the native commands and the native
// events. Timers stay real but short.
import { randomUUID } from 'node:crypto';
import { PortTunnel } from '../../../js/preview/port-tunnel.js';

export const FAST_TIMING = {
  startIntervalMs: 20,
  pairingTimeoutMs: 120,
  portCheckTimeoutMs: 80,
  reconnectWaitsMs: [0, 5, 5, 5, 5],
  repeatCheckMs: 10,
  repeatAfterMs: 40,
  resumeFlushMs: 5,
};

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Lets every queued promise reaction run. */
export const settle = () => new Promise((resolve) => setImmediate(resolve));

export const TARGET = {
  port: 3000,
  pathname: '/app',
  search: '?q=1',
  hash: '#top',
  displayUrl: 'http://127.0.0.1:3000/app?q=1#top',
};

/**
 * @param {object} [options]
 * @param {'started'|'silent'} [options.pairing] how the Bridge answers "start"
 * @param {(message: any, bridge: FakeBridge) => void} [options.onOpen] answer to a probe's "open"
 */
export class FakeBridge {
  /** @type {Array<{id: string, sent: any[], closed: boolean, deliver: (m: any) => void, bufferedAmount: number}>} */
  channels = [];
  /** @type {Array<{command: string, args: any}>} */
  calls = [];
  /** @type {Map<string, Set<Function>>} */
  listeners = new Map();
  /** @type {Record<string, (args: any) => any>} */
  handlers = {
    preview_reset: () => null,
    preview_start: () => 'http://127.0.0.1:3000',
    preview_stop: () => null,
    preview_credit: () => null,
    preview_write: () => null,
    preview_shutdown_write: () => null,
    preview_close_socket: () => null,
  };
  frameBytes = 1048576;
  timing = FAST_TIMING;
  pairing = 'started';
  /** Answers a probe "open": by default the port is listening. */
  onProbe = (streamId) => this.reply({ type: 'opened', streamId });
  /** Every probe id the tunnel opened. */
  probes = new Set();
  /** Set once the tunnel's local streams should no longer be taken for probes. */
  relaying = false;
  /**
   * Whether a "close" is answered with "close", as the Bridge does; not one
   * that answers a "close" of the Bridge's own.
   */
  answersClose = true;
  /** Whether a "stop" is answered with "gone", as the Bridge does. */
  answersStop = true;
  /**
   * Whether "started" says that the Bridge answers every end of a
   * connection. A Bridge that speaks only the base protocol does not.
   */
  endsAnswered = false;
  /** Streams the test closed from the Bridge's side. */
  closedByBridge = new Set();

  environment() {
    return {
      openStream: (device, channel, id, onMessage) => {
        const record = { id, device, channel, sent: [], closed: false, deliver: onMessage, bufferedAmount: 0 };
        this.channels.push(record);
        return {
          send: (message) => {
            if (record.closed) return;
            record.sent.push(message);
            this.#answer(record, message);
          },
          get bufferedAmount() {
            return record.bufferedAmount;
          },
          close: () => {
            record.closed = true;
          },
        };
      },
      relayFrameBytes: () => this.frameBytes,
      nativeCommand: (command, args) => {
        this.calls.push({ command, args });
        const handler = this.handlers[command];
        if (!handler) return Promise.reject(`Command ${command} is not available in this build`);
        try {
          return Promise.resolve(handler(args));
        } catch (error) {
          return Promise.reject(error);
        }
      },
      listenNative: async (event, handler) => {
        if (!this.listeners.has(event)) this.listeners.set(event, new Set());
        this.listeners.get(event).add(handler);
        return () => this.listeners.get(event).delete(handler);
      },
      resetPreviewsOnce: async () => {
        this.calls.push({ command: 'reset-once', args: {} });
      },
      randomUUID,
      now: () => Date.now(),
      displayName: (device) => (device === 'devbox' ? 'Dev computer' : undefined),
      timing: this.timing,
    };
  }

  #answer(record, message) {
    if (message.type === 'start' && this.pairing === 'started') {
      const started = this.endsAnswered ? { type: 'started', endsAnswered: true } : { type: 'started' };
      queueMicrotask(() => this.deliverOn(record, started));
    } else if (message.type === 'open' && !this.relaying) {
      this.probes.add(message.streamId);
      queueMicrotask(() => this.onProbe(message.streamId));
    } else if (message.type === 'stop' && this.answersStop) {
      queueMicrotask(() => this.deliverOn(record, { type: 'gone' }));
    } else if (message.type === 'close' && this.answersClose && !this.closedByBridge.has(message.streamId)) {
      queueMicrotask(() => this.deliverOn(record, { type: 'close', streamId: message.streamId }));
    }
  }

  get channel() {
    return this.channels[this.channels.length - 1];
  }

  /** Messages the tunnel sent on the current channel, of one type. */
  sent(type) {
    return this.channel.sent.filter((message) => message.type === type);
  }

  deliverOn(record, message) {
    if (!record.closed) record.deliver(message);
  }

  /** A message from the Bridge on the current channel. */
  reply(message) {
    if (message.type === 'close') this.closedByBridge.add(message.streamId);
    this.deliverOn(this.channel, message);
  }

  /** A native event sent to the page. */
  emit(event, payload) {
    for (const handler of this.listeners.get(event) ?? []) handler({ event, payload });
  }

  commands(command) {
    return this.calls.filter((call) => call.command === command).map((call) => call.args);
  }

  /** @param {object} [environment] replaces parts of the scripted environment */
  tunnel(options = {}, environment = {}) {
    return new PortTunnel({ device: 'devbox', target: TARGET, ...options }, { ...this.environment(), ...environment });
  }

  /** A started tunnel whose later "open" messages are local connections. */
  async started(options = {}, environment = {}) {
    const tunnel = this.tunnel(options, environment);
    await tunnel.start();
    this.relaying = true;
    return tunnel;
  }
}
