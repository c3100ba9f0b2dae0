// A port tunnel forwards one TCP port of a remote computer to a local preview
// port of this app. It joins a stream channel "preview" to the computer's
// Bridge, over which it speaks the tunnel protocol, with a native preview
// tunnel whose local connections arrive as events. It pairs with the Bridge,
// checks that the remote port answers, starts the native tunnel on the
// remote port's own number, and pairs again after a loss, keeping the local
// port, until it is closed.

import { bytesToBase64 } from '../api/base64.js';
import { openStream, relayFrameBytes } from '../api/stream.js';
import { listenNative, nativeCommand, nativeDataCommand } from '../base/host.js';
import { resetPreviewsOnce } from '../base/previews-reset.js';
import { portInUseError } from './port-in-use.js';
import { EndRepeat } from './end-repeat.js';
import { checkBridgeMessage, TUNNEL_CHANNEL, tunnelSizes } from './tunnel-protocol.js';
import { StreamRelay } from './tunnel-stream.js';

/** The tunnel's waits and periods, in milliseconds. */
export const TUNNEL_TIMING = Object.freeze({
  startIntervalMs: 1500,
  pairingTimeoutMs: 15000,
  portCheckTimeoutMs: 5000,
  reconnectWaitsMs: Object.freeze([0, 1000, 2000, 4000, 8000]),
  repeatCheckMs: 500,
  repeatAfterMs: 1500,
  resumeFlushMs: 5,
  // A connection that the Bridge leaves stalled this long is reset on both
  // sides: silent while data, an "open", or a "fin" or its probe waits for
  // an answer, or with a hole in the remote data. The repeats of an end
  // ("fin", "close", "stop") stop as long after it first went. The Bridge
  // sends lost data again after 1.5 s and gives a connection up after 30 s
  // without acknowledgements; this side waits as long before it does the
  // same.
  stallAfterMs: 30000,
  // The waits between the repeats of an end double from repeatAfterMs up to this.
  longestEndRepeatMs: 8000,
});

const OPEN = 1;
const CLOSED = 3;

/**
 * What a tunnel uses of the page: replaced in tests.
 * @typedef {object} TunnelEnvironment
 * @property {typeof openStream} openStream
 * @property {typeof relayFrameBytes} relayFrameBytes
 * @property {typeof nativeCommand} nativeCommand
 * @property {typeof nativeDataCommand} nativeDataCommand
 * @property {typeof listenNative} listenNative
 * @property {typeof resetPreviewsOnce} resetPreviewsOnce
 * @property {() => string} randomUUID
 * @property {() => number} now
 * @property {(device: string) => unknown} displayName
 * @property {typeof TUNNEL_TIMING} timing
 */

/** @type {TunnelEnvironment} */
const PAGE_ENVIRONMENT = {
  openStream,
  relayFrameBytes,
  nativeCommand,
  nativeDataCommand,
  listenNative,
  resetPreviewsOnce,
  randomUUID: () => crypto.randomUUID(),
  now: () => Date.now(),
  displayName: (device) => /** @type {any} */ (globalThis).__deviceDisplayNames?.[device],
  timing: TUNNEL_TIMING,
};

/**
 * The stream as the tunnel uses it: sends stop once the tunnel let go of it,
 * and a send answers whether the channel was still open.
 */
class TunnelChannel {
  readyState = OPEN;

  /**
   * @param {import('../api/stream.js').StreamChannel} stream
   * @param {string} id the channel id
   */
  constructor(stream, id) {
    this.stream = stream;
    this.id = id;
  }

  get bufferedAmount() {
    return this.stream.bufferedAmount;
  }

  /** @param {object} message */
  send(message) {
    if (this.readyState !== OPEN) return false;
    this.stream.send(message);
    return true;
  }

  close() {
    this.readyState = CLOSED;
    this.stream.close();
  }
}

/** @param {string} text */
function failure(text) {
  return new Error(text);
}

/** @param {unknown} error */
function messageOf(error) {
  const message = /** @type {any} */ (error)?.message;
  return typeof message === 'string' ? message : String(error);
}

/**
 * @typedef {object} PortTunnelOptions
 * @property {string} device the computer's name
 * @property {import('../base/preview-target.js').PreviewTarget} target
 * @property {string} [mode] the mode of `preview_start`
 * @property {(text: string) => void} [onStatus]
 * @property {(total: number) => void} [onTraffic]
 */

export class PortTunnel {
  inboundBytes = 0;
  /** @type {string|null} */
  tunnelId = null;
  /** @type {TunnelChannel|null} */
  channel = null;
  localOrigin = '';
  /** @type {Map<string, import('./tunnel-stream.js').TunnelStream>} */
  streams = new Map();
  /** @type {Map<string, (problem: string|null, gone?: boolean) => void>} probe id → settle */
  portChecks = new Map();
  /**
   * The Bridge of the current pairing has shown that it answers a "fin": by
   * a flag in its "started", or by its first answer to one. Never assumed,
   * since the base protocol has no such answer.
   */
  bridgeAnswersFin = false;
  /** @type {Array<() => void>} */
  unlisteners = [];
  closed = false;
  started = false;
  /** @type {Promise<void>|null} */
  reconnecting = null;
  /** @type {ReturnType<typeof setInterval>|null} */
  pairTimer = null;
  /** @type {ReturnType<typeof setTimeout>|null} */
  pairDeadline = null;
  /** @type {ReturnType<typeof setInterval>|null} */
  retransmitTimer = null;
  /** @type {(() => void)|null} */
  resolveReady = null;
  /** @type {((reason: string) => void)|null} */
  rejectReady = null;
  /** Why the tunnel failed on its own, as opposed to being closed. */
  failReason = '';
  /** @type {Promise<void>|null} */
  #closing = null;
  /** @type {Map<string, () => void>} channels let go of whose "stop" the Bridge has not answered yet: id → end the wait */
  #stopping = new Map();

  /**
   * @param {PortTunnelOptions} options
   * @param {Partial<TunnelEnvironment>} [environment]
   */
  constructor({ device, target, mode = 'strict', onStatus, onTraffic }, environment = {}) {
    this.env = { ...PAGE_ENVIRONMENT, ...environment, timing: { ...TUNNEL_TIMING, ...environment.timing } };
    this.device = device;
    const displayName = this.env.displayName(device);
    this.label = typeof displayName === 'string' && displayName ? displayName : device;
    this.target = target;
    this.mode = mode;
    this.onStatus = onStatus;
    this.onTraffic = onTraffic;
    this.localId = this.env.randomUUID();
    this.timing = this.env.timing;
    this.relay = new StreamRelay(this);
  }

  sizes() {
    return tunnelSizes(this.env.relayFrameBytes());
  }

  now() {
    return this.env.now();
  }

  /** @param {string} command @param {object} args */
  native(command, args) {
    return this.env.nativeCommand(command, args);
  }

  /**
   * A command whose `data` field is given as bytes. While the command call
   * is replaced and the data call is not (a test's or a bench's stand-in,
   * set at any time), it goes through the replaced call with Base64 text,
   * as every other command does.
   * @param {string} command
   * @param {object} fields
   * @param {Uint8Array} bytes
   */
  nativeData(command, fields, bytes) {
    const { env } = this;
    if (env.nativeCommand !== nativeCommand && env.nativeDataCommand === nativeDataCommand) {
      return env.nativeCommand(command, { ...fields, data: bytesToBase64(bytes) });
    }
    return env.nativeDataCommand(command, fields, bytes);
  }

  /** @param {string} text */
  status(text) {
    this.onStatus?.(text);
  }

  /** @param {number} total */
  traffic(total) {
    this.onTraffic?.(total);
  }

  get #port() {
    return this.target.port;
  }

  /**
   * Pairs, checks the remote port and starts the native tunnel.
   * @returns {Promise<string>} the local address of the target
   */
  async start() {
    if (this.started) throw failure('Preview already started');
    this.started = true;
    try {
      await this.#pair();
      await this.checkPort();
      await this.#listen();
      await this.env.resetPreviewsOnce();
      if (this.closed) throw failure('Preview closed');
      // The local port asked for is the remote port's own number.
      const origin = await this.native('preview_start', {
        tunnelId: this.localId,
        preferredPort: this.#port,
        mode: this.mode,
      });
      if (this.closed) {
        await this.native('preview_stop', { tunnelId: this.localId }).catch(() => {});
        throw failure('Preview closed');
      }
      this.localOrigin = String(origin);
      this.retransmitTimer = setInterval(() => this.relay.repeatCheck(), this.timing.repeatCheckMs);
      this.status(`Opening ${this.target.displayUrl} on ${this.label}`);
      return this.localOrigin + this.target.pathname + this.target.search + this.target.hash;
    } catch (error) {
      await this.close();
      // A tunnel that failed on its own reports why, not that it closed.
      throw portInUseError(this.failReason ? failure(this.failReason) : error, this.#port);
    }
  }

  async #listen() {
    const handlers = /** @type {Array<[string, (payload: any) => void]>} */ ([
      ['preview-socket-open', (payload) => this.relay.nativeOpen(payload)],
      ['preview-socket-bytes', (payload) => this.relay.nativeBytes(payload)],
      ['preview-socket-fin', (payload) => this.relay.nativeFin(payload)],
      ['preview-socket-close', (payload) => this.relay.nativeClose(payload)],
      [
        'preview-listener-closed',
        (payload) => {
          if (payload?.tunnelId === this.localId) this.#fail('Preview failed: local port closed');
        },
      ],
    ]);
    for (const [event, handle] of handlers) {
      const unlisten = await this.env.listenNative(event, (event) => handle(event?.payload));
      if (this.closed) {
        unlisten();
        throw failure('Preview closed');
      }
      this.unlisteners.push(unlisten);
    }
  }

  /** Opens a new channel and waits until the Bridge has started the tunnel. */
  #pair() {
    return new Promise((resolve, reject) => {
      const id = this.env.randomUUID();
      this.tunnelId = id;
      this.bridgeAnswersFin = false;
      const stream = this.env.openStream(this.device, TUNNEL_CHANNEL, id, (message) => {
        const stopped = this.#stopping.get(id);
        if (stopped) {
          if (message?.type === 'gone') stopped();
          return;
        }
        // Messages of an earlier pairing are ignored.
        if (this.tunnelId === id) this.#receive(message);
      });
      const channel = new TunnelChannel(stream, id);
      this.channel = channel;
      const finish = () => {
        if (this.pairTimer !== null) clearInterval(this.pairTimer);
        if (this.pairDeadline !== null) clearTimeout(this.pairDeadline);
        this.pairTimer = null;
        this.pairDeadline = null;
        this.resolveReady = null;
        this.rejectReady = null;
      };
      this.resolveReady = () => {
        finish();
        if (this.closed) reject(failure('Preview closed'));
        else resolve(undefined);
      };
      this.rejectReady = (reason) => {
        finish();
        reject(failure(this.closed ? 'Preview closed' : reason));
      };
      const start = { type: 'start', port: this.#port };
      channel.send(start);
      this.pairTimer = setInterval(() => channel.send(start), this.timing.startIntervalMs);
      this.pairDeadline = setTimeout(() => this.rejectReady?.('Preview pairing timed out'), this.timing.pairingTimeoutMs);
    });
  }

  /** @param {any} message */
  #receive(message) {
    const { problem, size } = checkBridgeMessage(message, this.sizes().chunk);
    if (problem) {
      this.#loss('Invalid preview frame');
      return;
    }
    if (message.type === 'started') {
      // A Bridge that answers every end of a connection says so here.
      if (message.endsAnswered === true) this.bridgeAnswersFin = true;
      this.resolveReady?.();
      return;
    }
    if (message.type === 'gone') {
      this.#loss('Preview connection closed');
      return;
    }
    if (message.type === 'error' && message.code === 'tunnel_limit') {
      this.#fail('Too many previews on this device');
      return;
    }
    if (this.closed) return;
    const probe = this.portChecks.get(message.streamId);
    if (probe) this.#probeAnswer(probe, message);
    else this.relay.remoteMessage(message, size);
  }

  /**
   * @param {(problem: string|null, gone?: boolean) => void} settle
   * @param {any} message
   */
  #probeAnswer(settle, message) {
    if (message.type === 'opened') {
      settle(null);
    } else if (message.type === 'error' || message.type === 'close' || message.type === 'fin') {
      settle(
        message.code === 'connection_refused'
          ? `Port ${this.#port} is not listening on ${this.label}`
          : `Could not connect to port ${this.#port} on ${this.label}`,
        message.type !== 'fin',
      );
    }
  }

  /**
   * Opens a probe connection to the remote port.
   * @returns {Promise<void>} settles once the probe was answered
   */
  checkPort() {
    if (this.closed) return Promise.reject(failure('Preview closed'));
    this.status(`Checking port ${this.#port} on ${this.label}…`);
    return new Promise((resolve, reject) => {
      const probeId = this.env.randomUUID();
      /** @type {ReturnType<typeof setTimeout>|null} */
      let timer = null;
      let settled = false;
      /**
       * @param {string|null} problem
       * @param {boolean} [gone] the Bridge answered with an error or a close: it has no connection left to close
       */
      const settle = (problem, gone = false) => {
        if (settled) return;
        settled = true;
        if (timer !== null) clearTimeout(timer);
        this.portChecks.delete(probeId);
        if (gone) this.channel?.send({ type: 'close', streamId: probeId });
        else this.relay.closeRemoteOnly(probeId);
        if (problem) reject(failure(problem));
        else resolve();
      };
      this.portChecks.set(probeId, settle);
      if (!this.channel?.send({ type: 'open', streamId: probeId })) {
        settle('Could not check the remote port');
        return;
      }
      timer = setTimeout(
        () => settle(`Port check timed out on ${this.label}:${this.#port}`),
        this.timing.portCheckTimeoutMs,
      );
    });
  }

  /**
   * The channel was lost: a pairing in progress fails; before the native
   * tunnel exists the whole tunnel fails; afterwards it pairs again.
   * @param {string} reason
   */
  loss(reason) {
    this.#loss(reason);
  }

  /** @param {string} reason */
  #loss(reason) {
    if (this.closed) return;
    if (this.rejectReady) {
      this.rejectReady(reason);
      if (this.reconnecting) return;
    }
    if (!this.localOrigin) this.#fail(reason);
    else if (!this.reconnecting) this.#reconnect(reason);
  }

  /** @param {string} reason */
  #reconnect(reason) {
    const run = async () => {
      this.status(reason);
      let last = reason;
      const waits = this.timing.reconnectWaitsMs;
      for (let round = 0; round < waits.length; round += 1) {
        this.#detach();
        await new Promise((resolve) => setTimeout(resolve, waits[round]));
        if (this.closed) return;
        try {
          await this.#pair();
          this.status(`Connected to port ${this.#port} on ${this.label}`);
          return;
        } catch (error) {
          if (this.closed) return;
          last = messageOf(error);
        }
      }
      this.#detach();
      this.#fail(last);
    };
    const running = run().finally(() => {
      if (this.reconnecting === running) this.reconnecting = null;
    });
    this.reconnecting = running;
  }

  /**
   * Lets go of the channel. Local connections of the lost pairing are reset,
   * as their data can no longer be complete; new ones wait, unopened, for the
   * next pairing.
   */
  #detach() {
    const channel = this.channel;
    this.channel = null;
    if (channel) this.#letGo(channel);
    for (const settle of [...this.portChecks.values()]) settle('Preview reconnecting');
    for (const streamId of [...this.streams.keys()]) this.relay.closeStream(streamId, false);
  }

  /**
   * Sends "stop" on a channel the tunnel no longer uses, and again as an end
   * is (`EndRepeat`: at most six times in the stall time) until the Bridge
   * answers with "gone"; then closes it. The Bridge ends the tunnel's
   * connections with the stop: one lost on the way would leave them open
   * there. A Bridge that speaks only the base protocol never answers it, and
   * gets no more than those six.
   * @param {TunnelChannel} channel
   */
  #letGo(channel) {
    const repeat = new EndRepeat(this.now(), this.timing);
    channel.send({ type: 'stop' });
    /** @type {ReturnType<typeof setTimeout>} */
    let timer;
    const next = () => {
      timer = setTimeout(() => {
        const now = this.now();
        if (repeat.over(now)) {
          done();
          return;
        }
        repeat.sent(now);
        channel.send({ type: 'stop' });
        next();
      }, repeat.wait);
    };
    const done = () => {
      clearTimeout(timer);
      this.#stopping.delete(channel.id);
      channel.close();
    };
    this.#stopping.set(channel.id, done);
    next();
  }

  /** @param {string} reason */
  #fail(reason) {
    if (this.closed) return;
    this.failReason = reason;
    this.status(reason);
    this.rejectReady?.(reason);
    this.close();
  }

  /** Ends the tunnel for good; idempotent. */
  close() {
    if (this.#closing) return this.#closing;
    this.closed = true;
    for (const settle of [...this.portChecks.values()]) settle('Preview closed');
    this.rejectReady?.('Preview closed');
    if (this.pairTimer !== null) clearInterval(this.pairTimer);
    if (this.pairDeadline !== null) clearTimeout(this.pairDeadline);
    if (this.retransmitTimer !== null) clearInterval(this.retransmitTimer);
    this.pairTimer = this.pairDeadline = this.retransmitTimer = null;
    this.relay.stop();
    const channel = this.channel;
    this.channel = null;
    if (channel) this.#letGo(channel);
    // Local connections still open lose the rest of their data, so each is
    // reset; the native stop would end them in order.
    for (const streamId of [...this.streams.keys()]) this.relay.closeStream(streamId, false);
    for (const unlisten of this.unlisteners.splice(0)) {
      try {
        unlisten();
      } catch (_) {
        // A listener that cannot be removed only costs an ignored event.
      }
    }
    this.#closing = this.localOrigin
      ? this.native('preview_stop', { tunnelId: this.localId }).then(
          () => undefined,
          () => undefined,
        )
      : Promise.resolve();
    return this.#closing;
  }
}
