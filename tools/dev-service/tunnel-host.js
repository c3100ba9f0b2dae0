// The Bridge's side of the preview tunnel protocol: each tunnel (one stream
// channel "preview" and id) forwards connections to one TCP port of the target
// host. Data is numbered per connection and direction from 1; each side
// acknowledges what it has written, and data not acknowledged within 1.5 s is
// sent again, because the stream underneath may drop frames. So are the ends
// of a connection ("fin", "close"), until the other side answers them. The app may be
// at most 32 messages and 8 acknowledgement sizes ahead of what it has
// written; this side keeps to 32 messages and two acknowledgement sizes.
//
// The answers to the ends are this side's additions to the base protocol:
// `ack {seq, fin: true}` to the app's "fin", "close" to its "close", "gone"
// to "stop", "close" to a message of a connection it no longer has, and the
// repeats of its own "close"; "started" says so with `endsAnswered: true`.
// With `baseProtocol` the host leaves them all out and speaks the protocol as
// a Bridge that knows none of them does: its "fin" goes again while the
// connection is known, its "close" goes once, and an app's "fin" with its
// answer is taken as a plain acknowledgement. Tests run the app against both.

import net from 'node:net';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
const APP_DATA_LIMIT = 16384;
const AHEAD = 32;
// The send window in acknowledgement sizes. More than one, so that data keeps
// flowing while an acknowledgement travels back; not many more, because a
// slow app takes longer than the repeat time to write a large window, and
// data that waits its turn at the app is not lost.
const WINDOW_ACKS = 2;

/**
 * The host's waits, in milliseconds; tests scale them down.
 *
 * - repeatAfterMs: with no acknowledgement for this long, the oldest
 *   unacknowledged message is sent again (checked every repeatCheckMs).
 * - longestRepeatAfterMs: each time a slow app answers such a repeat while
 *   nothing was lost, the next one waits twice as long, up to this: the app
 *   acknowledges only once per acknowledgement size written, so a slow reader
 *   goes longer than repeatAfterMs between acknowledgements while it has the
 *   whole window, and asking it every 1.5 s sent its data twice over.
 * - promptAgainMs: the app's writes are held up (below, `prompt`).
 * - giveUpMs: a connection with data or its "fin" waiting and no
 *   acknowledgement of any kind for this long is given up, and a "close"
 *   that goes unanswered this long is given up as well. An app that answers
 *   is still there, however slowly it writes; an idle connection has nothing
 *   waiting and lives however long it is quiet.
 * - lingerMs: a connection whose two directions have ended and whose data and
 *   "fin" are acknowledged stays known this long, so that late repeats find it.
 * - tunnelIdleMs: a tunnel without connections and without messages this
 *   long is forgotten; the app learns of that through "gone" and pairs again.
 */
export const TUNNEL_HOST_TIMING = Object.freeze({
  repeatAfterMs: 1500,
  repeatCheckMs: 500,
  longestRepeatAfterMs: 8000,
  promptAgainMs: 100,
  giveUpMs: 30000,
  lingerMs: 3000,
  tunnelIdleMs: 10 * 60 * 1000,
});

/**
 * Tunnel sizes for a relay frame limit: the largest data of one message to
 * the app, and the amount written per acknowledgement.
 * @param {number} frameLimit
 */
export function tunnelSizes(frameLimit) {
  const chunk = Math.min(262144, Math.floor(frameLimit / 4));
  return { chunk, ack: 4 * chunk };
}

function decodedLength(data) {
  return (data.length / 4) * 3 - (data.endsWith('==') ? 2 : data.endsWith('=') ? 1 : 0);
}

function isSeq(value) {
  return Number.isSafeInteger(value) && value >= 0;
}

export class TunnelHost {
  /** @type {Map<string, Tunnel>} */
  #tunnels = new Map();
  #timer;

  /**
   * `send` takes each message to the app. The data of a "bytes" message is
   * given as the bytes themselves (a Buffer, the message's last key), for the
   * sender to write as the Base64 text the protocol carries: converted here,
   * a chunk's text was a large string made only to be copied once more.
   * @param {{send: (tunnelId: string, message: object) => void, targetHost: string,
   *   maxTunnels: number, frameLimit: () => number, timing?: Partial<typeof TUNNEL_HOST_TIMING>,
   *   baseProtocol?: boolean}} options
   */
  constructor({ send, targetHost, maxTunnels, frameLimit, timing, baseProtocol = false }) {
    this.send = send;
    /** Whether the answers to the ends of a connection, this side's additions, are left out. */
    this.answersEnds = !baseProtocol;
    this.targetHost = targetHost;
    this.maxTunnels = maxTunnels;
    this.frameLimit = frameLimit;
    this.timing = { ...TUNNEL_HOST_TIMING, ...timing };
    this.#timer = setInterval(() => this.#tick(), this.timing.repeatCheckMs);
    this.#timer.unref();
  }

  /** Open tunnels, refused ones not counted. */
  get tunnelCount() {
    let count = 0;
    for (const tunnel of this.#tunnels.values()) if (!tunnel.refused) count += 1;
    return count;
  }

  /**
   * @param {string} tunnelId
   * @param {any} message
   */
  handle(tunnelId, message) {
    if (!message || typeof message.type !== 'string') return;
    let tunnel = this.#tunnels.get(tunnelId);
    if (message.type === 'start') {
      if (!Number.isInteger(message.port) || message.port < 1 || message.port > 65535) return;
      if (!tunnel) {
        // Over the limit the tunnel still pairs, and refuses each connection
        // with "tunnel_limit": an error needs a connection to belong to.
        tunnel = new Tunnel(this, tunnelId, message.port, this.tunnelCount >= this.maxTunnels);
        this.#tunnels.set(tunnelId, tunnel);
      }
      tunnel.touch();
      this.send(tunnelId, this.answersEnds ? { type: 'started', endsAnswered: true } : { type: 'started' });
      return;
    }
    if (message.type === 'stop') {
      // Answered, as a stop of a tunnel this side does not know is: the app
      // sends it again until it hears that the tunnel is gone.
      tunnel?.destroy();
      this.#tunnels.delete(tunnelId);
      if (this.answersEnds) this.send(tunnelId, { type: 'gone' });
      return;
    }
    if (!tunnel) {
      this.send(tunnelId, { type: 'gone' });
      return;
    }
    tunnel.touch();
    tunnel.handle(message);
  }

  close() {
    clearInterval(this.#timer);
    for (const tunnel of this.#tunnels.values()) tunnel.destroy();
    this.#tunnels.clear();
  }

  #tick() {
    const now = Date.now();
    for (const [id, tunnel] of this.#tunnels) {
      if (tunnel.connections.size === 0 && now - tunnel.lastMessage > this.timing.tunnelIdleMs) {
        this.#tunnels.delete(id);
        continue;
      }
      for (const connection of tunnel.connections.values()) connection.repeat(now);
    }
  }
}

class Tunnel {
  /** @type {Map<string, Connection>} */
  connections = new Map();
  lastMessage = Date.now();

  /**
   * @param {TunnelHost} host
   * @param {string} id
   * @param {number} port
   * @param {boolean} refused
   */
  constructor(host, id, port, refused) {
    this.host = host;
    this.id = id;
    this.port = port;
    this.refused = refused;
  }

  touch() {
    this.lastMessage = Date.now();
  }

  send(message) {
    this.host.send(this.id, message);
  }

  sizes() {
    return tunnelSizes(this.host.frameLimit());
  }

  get timing() {
    return this.host.timing;
  }

  handle(message) {
    const { type, streamId } = message;
    if (typeof streamId !== 'string' || !UUID.test(streamId)) return;
    const connection = this.connections.get(streamId);
    if (type === 'open') {
      if (connection) connection.reopen();
      else if (this.refused) this.send({ type: 'error', streamId, code: 'tunnel_limit' });
      else this.connections.set(streamId, new Connection(this, streamId));
      return;
    }
    if (type === 'close') {
      if (this.host.answersEnds) connection?.appClosed();
      else connection?.destroy(false);
      return;
    }
    if (!connection) {
      // A message of a connection this side no longer has: it is gone here.
      if (this.host.answersEnds) this.send({ type: 'close', streamId });
      return;
    }
    if (connection.closed) return;
    if (type === 'bytes') connection.receive(message);
    else if (type === 'ack') connection.acknowledged(message.seq, message.fin === true && this.host.answersEnds);
    else if (type === 'fin') connection.appFinished(message.seq);
  }

  destroy() {
    for (const connection of [...this.connections.values()]) connection.destroy(false);
  }
}

class Connection {
  connected = false;
  closed = false;
  // Towards the app.
  nextSeq = 1;
  lastAcked = 0;
  /** @type {Map<number, {data: Buffer, bytes: number, sentAt: number}>} in sequence order */
  unacked = new Map();
  unackedBytes = 0;
  /** @type {Buffer[]} bytes read from the server and not yet sent */
  backlog = [];
  backlogBytes = 0;
  serverEnded = false;
  finSeq = null;
  finSentAt = 0;
  /** The app has written every message up to the "fin" and ended its client's input. */
  finAnswered = false;
  /**
   * After the connection ended with a "close": `ours` when this side sent it
   * and sends it again until the app answers; otherwise the app sent it, and
   * each repeat of it is answered. Either way the record goes after giveUpMs.
   * @type {{since: number, sentAt: number, ours: boolean}|null}
   */
  ending = null;
  pumpScheduled = false;
  /** When an acknowledgement of any kind last came, or data went out with none waiting. */
  answeredAt = 0;
  prompted = false;
  /** How long the oldest message waits without an acknowledgement before it goes again. */
  repeatAfter = 0;
  /** The oldest message went again and no acknowledgement has come since. */
  probing = false;
  /** A repeat went unanswered: the app did not have that message, and likely not the rest of the window either. */
  lossSuspected = false;
  /**
   * How fast the app writes, measured over whole acknowledgement sizes: the
   * bytes acknowledged since `rateFrom` (when the last measure ended, or data
   * went out with none waiting), and whether the last measure came to an
   * acknowledgement size in less than repeatAfterMs.
   */
  rateFrom = 0;
  rateBytes = 0;
  writesFast = false;
  promptTimer = null;
  lingerTimer = null;
  // From the app.
  nextIncoming = 1;
  /** @type {Map<number, Buffer>} */
  pending = new Map();
  lastWritten = 0;
  appFinSeq = null;
  writeEnded = false;
  /** The server's socket has taken the end of the app's data. */
  endPassedOn = false;
  ackScheduled = false;

  /**
   * @param {Tunnel} tunnel
   * @param {string} id
   */
  constructor(tunnel, id) {
    this.tunnel = tunnel;
    this.id = id;
    this.repeatAfter = tunnel.timing.repeatAfterMs;
    this.socket = net.connect({ host: tunnel.host.targetHost, port: tunnel.port, allowHalfOpen: true });
    this.socket.setNoDelay(true);
    this.socket.on('connect', () => {
      this.connected = true;
      this.send({ type: 'opened', streamId: id });
    });
    this.socket.on('data', (chunk) => {
      this.backlog.push(chunk);
      this.backlogBytes += chunk.length;
      this.schedulePump();
    });
    this.socket.on('end', () => {
      this.serverEnded = true;
      this.schedulePump();
    });
    this.socket.on('error', (error) => {
      if (this.closed) return;
      if (!this.connected) {
        const code = error.code === 'ECONNREFUSED' ? 'connection_refused' : 'connect_failed';
        this.send({ type: 'error', streamId: id, code });
        this.destroy(false);
      } else {
        this.destroy(true);
      }
    });
    this.socket.on('close', () => {
      // A socket that closes before both directions ended (a reset) is gone
      // for the app as well. After a clean close the data still waiting for
      // the window goes out, followed by the fin.
      if (!this.closed && !(this.serverEnded && this.writeEnded)) this.destroy(true);
    });
  }

  send(message) {
    if (!this.closed) this.tunnel.send(message);
  }

  /** The app asked to open a connection it already has: its "opened" was lost. */
  reopen() {
    if (this.connected) this.send({ type: 'opened', streamId: this.id });
  }

  /**
   * Pumps once the reads of this turn of the event loop are in: a fast server
   * is read many times per turn, and the reads go out together in messages
   * of up to a chunk instead of one small message each, which would fill the
   * window of 32 messages with far less than an acknowledgement size.
   */
  schedulePump() {
    if (this.pumpScheduled) return;
    this.pumpScheduled = true;
    setImmediate(() => {
      this.pumpScheduled = false;
      this.pump();
    });
  }

  /** Sends what the window allows from the backlog, then the end of the data. */
  pump() {
    if (this.closed) return;
    const { chunk, ack } = this.tunnel.sizes();
    while (this.backlogBytes > 0) {
      const size = Math.min(chunk, this.backlogBytes);
      if (this.unacked.size >= AHEAD || this.unackedBytes + size > WINDOW_ACKS * ack) break;
      const data = this.take(size);
      const seq = this.nextSeq++;
      const now = Date.now();
      if (this.unacked.size === 0) {
        this.answeredAt = this.rateFrom = now;
        this.rateBytes = 0;
      }
      this.unacked.set(seq, { data, bytes: size, sentAt: now });
      this.unackedBytes += size;
      this.send({ type: 'bytes', streamId: this.id, seq, data });
    }
    // Reading pauses while more than a chunk waits, so a fast server cannot
    // fill memory while the app is slow to acknowledge.
    if (this.backlogBytes > chunk) this.socket.pause();
    else this.socket.resume();
    this.prompt(ack);
    if (this.serverEnded && this.backlogBytes === 0 && this.finSeq === null) {
      this.finSeq = this.nextSeq - 1;
      // The wait for its answer counts from here, as for data sent with none waiting.
      if (this.unacked.size === 0) this.answeredAt = Date.now();
      this.sendFin();
      this.maybeFinish();
    }
  }

  take(size) {
    const parts = [];
    let need = size;
    while (need > 0) {
      const head = this.backlog[0];
      if (head.length <= need) {
        parts.push(this.backlog.shift());
        need -= head.length;
      } else {
        parts.push(head.subarray(0, need));
        this.backlog[0] = head.subarray(need);
        need = 0;
      }
    }
    this.backlogBytes -= size;
    return parts.length === 1 ? parts[0] : Buffer.concat(parts, size);
  }

  sendFin() {
    this.finSentAt = Date.now();
    this.send({ type: 'fin', streamId: this.id, seq: this.finSeq });
  }

  /**
   * Asks the app what it has written when the window fills with less than an
   * acknowledgement size: the app would not acknowledge on its own then.
   * Small messages (the answers of a kept-alive connection, an interactive
   * session) fill the window of 32 messages long before an acknowledgement
   * size has gone out, so once half the window is in flight with less than
   * that unacknowledged, the oldest message is sent again: the app answers a
   * message it has already taken at once with what it has written. An answer
   * without progress (the app's writes are held up) is asked again only after
   * promptAgainMs.
   * @param {number} ack the app's acknowledgement size
   */
  prompt(ack) {
    if (this.prompted || this.unacked.size < AHEAD / 2 || this.unackedBytes >= ack) return;
    const seq = this.lastAcked + 1;
    const oldest = this.unacked.get(seq);
    if (!oldest) return;
    this.prompted = true;
    this.send({ type: 'bytes', streamId: this.id, seq, data: oldest.data });
  }

  /**
   * An acknowledgement of data; one marked `fin` also says that the app has
   * written every message up to this side's "fin" and ended its client's input.
   * @param {unknown} seq
   * @param {boolean} fin
   */
  acknowledged(seq, fin) {
    if (!isSeq(seq)) return;
    if (seq >= this.nextSeq) {
      this.destroy(true);
      return;
    }
    const now = Date.now();
    const { timing } = this.tunnel;
    this.answeredAt = now;
    if (fin && seq === this.finSeq && !this.finAnswered) {
      this.finAnswered = true;
      this.maybeFinish();
    }
    if (this.probing) {
      this.probing = false;
      if (seq === this.nextSeq - 1) {
        // The app has written everything sent: it acknowledges only whole
        // acknowledgement sizes, and a server slower than that leaves it
        // short of one. It is neither slow nor missing anything, so the wait
        // goes back to the shortest. Taken for a slow app's, such an answer
        // doubled the wait, and a window lost in a relay cut soon after then
        // waited that much longer for each repeat that found it.
        this.repeatAfter = timing.repeatAfterMs;
      } else if (this.writesFast && seq > this.lastAcked) {
        // An app that writes fast does not go a repeat time without an
        // acknowledgement unless data went missing: it has written what it
        // had, and the rest of the window is likely lost.
        this.lossSuspected = true;
      } else if (!this.lossSuspected) {
        // The app had the message and is writing its window slowly: asking
        // it as often again would send its data twice.
        this.repeatAfter = Math.min(2 * this.repeatAfter, timing.longestRepeatAfterMs);
      }
    }
    if (seq <= this.lastAcked) {
      // An answer to a prompt that brings no progress: ask again later, not
      // at the pace of round trips while the app's writes are held up.
      if (this.prompted && !this.promptTimer) {
        this.promptTimer = setTimeout(() => {
          this.promptTimer = null;
          this.prompted = false;
          this.pump();
        }, timing.promptAgainMs);
      }
      return;
    }
    let bytes = 0;
    for (let n = this.lastAcked + 1; n <= seq; n++) {
      const entry = this.unacked.get(n);
      if (entry) bytes += entry.bytes;
      this.unacked.delete(n);
    }
    this.unackedBytes -= bytes;
    this.measureRate(bytes, now);
    this.lastAcked = seq;
    this.prompted = false;
    clearTimeout(this.promptTimer);
    this.promptTimer = null;
    if (this.lossSuspected) this.repeatAfterLoss(now);
    if (this.unacked.size === 0) this.repeatAfter = timing.repeatAfterMs;
    this.pump();
    this.maybeFinish();
  }

  /**
   * @param {number} bytes newly acknowledged
   * @param {number} now
   */
  measureRate(bytes, now) {
    const { ack } = this.tunnel.sizes();
    this.rateBytes += bytes;
    if (this.rateBytes < ack) return;
    this.writesFast = this.rateBytes * this.tunnel.timing.repeatAfterMs > ack * (now - this.rateFrom);
    this.rateFrom = now;
    this.rateBytes = 0;
  }

  /** @param {{seq: unknown, data: unknown}} message */
  receive({ seq, data }) {
    if (!isSeq(seq) || seq < 1) return;
    if (typeof data !== 'string' || !BASE64.test(data) || data.length === 0) return;
    const bytes = decodedLength(data);
    if (bytes < 1 || bytes > APP_DATA_LIMIT) {
      this.destroy(true);
      return;
    }
    if (seq < this.nextIncoming) {
      // A repeat of something already taken: our acknowledgement was lost.
      this.send({ type: 'ack', streamId: this.id, seq: this.lastWritten });
      return;
    }
    if (seq - this.nextIncoming > AHEAD) {
      this.destroy(true);
      return;
    }
    if (!this.pending.has(seq)) this.pending.set(seq, Buffer.from(data, 'base64'));
    this.flushIncoming();
  }

  /** @param {unknown} seq */
  appFinished(seq) {
    if (!isSeq(seq)) return;
    if (seq < this.nextIncoming - 1 || seq - this.nextIncoming > AHEAD) {
      this.destroy(true);
      return;
    }
    this.appFinSeq = seq;
    // A repeat of a "fin" already passed on: the answer was lost.
    if (this.endPassedOn) this.answerFin();
    else this.flushIncoming();
  }

  /** Tells the app that its "fin" has been passed on, with every message before it written. */
  answerFin() {
    if (this.tunnel.host.answersEnds) this.send({ type: 'ack', streamId: this.id, seq: this.appFinSeq, fin: true });
  }

  flushIncoming() {
    while (!this.closed && this.pending.has(this.nextIncoming)) {
      const seq = this.nextIncoming++;
      const data = this.pending.get(seq);
      this.pending.delete(seq);
      // Acknowledging once the bytes have left for the server lets a server
      // that stops reading hold the app back.
      this.socket.write(data, () => {
        this.lastWritten = Math.max(this.lastWritten, seq);
        this.scheduleAck();
      });
    }
    if (!this.closed && this.appFinSeq !== null && this.nextIncoming > this.appFinSeq && !this.writeEnded) {
      this.writeEnded = true;
      this.socket.end(() => {
        this.endPassedOn = true;
        this.answerFin();
      });
      this.maybeFinish();
    }
  }

  scheduleAck() {
    if (this.ackScheduled) return;
    this.ackScheduled = true;
    setImmediate(() => {
      this.ackScheduled = false;
      this.send({ type: 'ack', streamId: this.id, seq: this.lastWritten });
    });
  }

  /** Both directions have ended: the server's data has all been sent, and the app's written. */
  get finished() {
    return this.writeEnded && this.finSeq !== null;
  }

  /**
   * Sends the oldest unacknowledged message again once acknowledgements have
   * stopped coming for `repeatAfter`: while they come, the app is writing,
   * and the data still waiting is on its way rather than lost. Only the
   * oldest goes again at first: an app whose writes are held up (a local
   * client that stops reading) already has the rest, and the whole window of
   * every such connection, sent again each round, kept the page busy opening
   * repeats and held up the tunnel's other connections. The app answers a
   * message it has already taken at once with what it has written, and takes
   * one it lacked without answering; so a repeat that goes unanswered shows a
   * loss, and the rest of the window goes again with the app's next progress
   * (`acknowledged`).
   */
  repeat(now) {
    const { timing } = this.tunnel;
    if (this.ending) {
      if (now - this.ending.since >= timing.giveUpMs) this.forget();
      else if (this.ending.ours && now - this.ending.sentAt >= timing.repeatAfterMs) this.sendClose(now);
      return;
    }
    if (this.closed) return;
    const oldest = this.unacked.entries().next().value;
    // An app that speaks only the base protocol has no answer to a "fin":
    // its "fin" then goes again for as long as the connection is known.
    const finWaiting = this.finSeq !== null && !this.finAnswered;
    const answerWaits = oldest || (finWaiting && this.tunnel.host.answersEnds);
    if (answerWaits && now - this.answeredAt >= timing.giveUpMs) {
      this.destroy(true);
      return;
    }
    if (oldest && now - oldest[1].sentAt >= this.repeatAfter && now - this.answeredAt >= this.repeatAfter) {
      if (this.probing) {
        this.lossSuspected = true;
        this.repeatAfter = timing.repeatAfterMs;
      }
      const [seq, entry] = oldest;
      entry.sentAt = now;
      this.probing = true;
      this.send({ type: 'bytes', streamId: this.id, seq, data: entry.data });
    }
    if (finWaiting && now - this.finSentAt >= timing.repeatAfterMs) this.sendFin();
  }

  /** Sends again the rest of the window that was sent before a loss. */
  repeatAfterLoss(now) {
    this.lossSuspected = false;
    for (const [seq, entry] of this.unacked) {
      if (now - entry.sentAt < this.tunnel.timing.repeatAfterMs) break;
      entry.sentAt = now;
      this.send({ type: 'bytes', streamId: this.id, seq, data: entry.data });
    }
  }

  /**
   * Once both directions are done and the app has acknowledged everything,
   * its "fin" answer included, forget the connection soon. Until then the
   * unacknowledged data and the "fin" are still sent again as they are due,
   * so a lost last message reaches an app that writes slowly.
   */
  maybeFinish() {
    const finDone = this.finAnswered || !this.tunnel.host.answersEnds;
    if (this.lingerTimer || !this.finished || !finDone || this.unacked.size > 0) return;
    this.lingerTimer = setTimeout(() => this.destroy(false), this.tunnel.timing.lingerMs);
  }

  /**
   * Ends the connection. Telling the app, it stays known until the app
   * answers the "close" with its own, and the "close" goes again meanwhile,
   * for as long as a silent app is given.
   * @param {boolean} tellApp send "close" to the app
   */
  destroy(tellApp) {
    if (this.closed) return;
    this.closed = true;
    clearTimeout(this.promptTimer);
    clearTimeout(this.lingerTimer);
    this.endServerSocket();
    if (!tellApp || !this.tunnel.host.answersEnds) {
      // Without the answers to the ends, a "close" goes once.
      if (tellApp) this.tunnel.send({ type: 'close', streamId: this.id });
      this.forget();
      return;
    }
    const now = Date.now();
    this.ending = { since: now, sentAt: now, ours: true };
    this.sendClose(now);
  }

  /** @param {number} now */
  sendClose(now) {
    /** @type {{sentAt: number}} */ (this.ending).sentAt = now;
    this.tunnel.send({ type: 'close', streamId: this.id });
  }

  /**
   * The app's "close". It ends a live connection and is answered with
   * "close", as are its repeats while the record lasts; one that answers
   * this side's own "close" is not, since the app answers every "close" of a
   * connection it still has. A "close" of a connection this side does not
   * know is not answered either: so the two sides never answer each other
   * in turn.
   */
  appClosed() {
    if (this.ending?.ours) {
      this.forget();
      return;
    }
    this.tunnel.send({ type: 'close', streamId: this.id });
    if (this.closed) return;
    this.destroy(false);
    const now = Date.now();
    this.ending = { since: now, sentAt: now, ours: false };
    this.tunnel.connections.set(this.id, this);
  }

  forget() {
    this.ending = null;
    if (this.tunnel.connections.get(this.id) === this) this.tunnel.connections.delete(this.id);
  }

  /**
   * Ends the server's socket so that the server can tell whether the app's
   * data came whole. Before the app's "fin" and every message up to it were
   * written, the socket is reset: a server whose request or upload ends with
   * the connection reads an error, never a clean end after part of it. After
   * them, the orderly end stands: what is still queued for the server is
   * written first, for as long as a silent app is given (a server that stops
   * reading is reset then).
   */
  endServerSocket() {
    const { socket } = this;
    if (!this.connected || socket.destroyed) {
      socket.destroy();
    } else if (!this.writeEnded) {
      socket.resetAndDestroy();
    } else if (socket.writableFinished) {
      socket.destroy();
    } else {
      const bound = setTimeout(() => socket.resetAndDestroy(), this.tunnel.timing.giveUpMs);
      bound.unref();
      socket.once('finish', () => socket.destroy());
      socket.once('close', () => clearTimeout(bound));
    }
  }
}
