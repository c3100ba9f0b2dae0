// The relay of local connections through a port tunnel. Each connection that
// a local client makes to the preview port becomes a stream of the tunnel
// protocol: the client's bytes (read natively only against credit) go to the
// Bridge as numbered messages and are sent again until acknowledged; the
// remote server's bytes come back numbered, are put in order and written to
// the client one piece at a time, and are acknowledged in batches. Either
// side's end of input travels as "fin"; an error or a close on either side
// ends the connection on both. Every message that changes a connection's
// state ("open", "fin", "close") is sent again until the Bridge shows it has
// it, as data is (the ends at a slowing pace, see `EndRepeat`). A connection
// is reset on both sides only when the Bridge has said nothing about it for
// the stall time while something of this side's waited for an answer it
// gives: anything the Bridge sends on a connection shows that it still has
// it. A Bridge that speaks only the base protocol has no answer to "fin":
// against it the last data message goes again behind a repeated "fin", and
// the acknowledgement it gets answers for both. A local connection whose
// data can no longer be complete is reset rather than ended in order, so
// that its client does not take part of an answer for the whole.

import { base64DecodedLength, bytesToBase64, decodeBase64Range } from '../api/base64.js';
import { EndRepeat } from './end-repeat.js';
import { INITIAL_CREDIT, isStreamId, MAX_AHEAD, OUTGOING_CHUNK } from './tunnel-protocol.js';

/** Bytes queued on the realtime socket at which sending pauses. */
export const BUFFERED_PAUSE = 262144;
/** Largest `preview_write` piece, in bytes: the size of one native bytes event. */
export const WRITE_PIECE_BYTES = OUTGOING_CHUNK;
/** How many acknowledgement sizes of remote data may wait for a gap. */
const HELD_BACK_ACKS = 8;

/** One local connection of the preview port. */
export class TunnelStream {
  opened = false;
  localFin = false;
  remoteFin = false;
  /** The Bridge dropped the connection once its data had all come: it ends when that is written. */
  remoteClosed = false;
  /**
   * The Bridge has shown that it has the local "fin": with its answer to it,
   * or, against a Bridge without one, with an acknowledgement of a probe
   * sent behind it.
   */
  finAnswered = false;
  /** @type {EndRepeat|null} the repeats of the local "fin"; null before it went and once they are over */
  finRepeat = null;
  /**
   * A repeat of the last data message went behind the local "fin", to a
   * Bridge that does not answer "fin", and no acknowledgement has come since.
   */
  probing = false;
  /** @type {{seq: number, data: string}|null} the last data message sent: what a probe sends again */
  lastSent = null;
  /** The local socket has been closed; the record may outlive it until the Bridge has answered. */
  released = false;
  /** @type {EndRepeat|null} this side sent "close", and waits for the Bridge's */
  closing = null;
  /** The next sequence number of a message to the Bridge. */
  nextOutgoing = 1;
  /** The next native read to take, by its own sequence number. */
  nextRead = 1;
  nextIncoming = 1;
  lastWritten = 0;
  /** @type {Map<number, string>} native reads that came ahead of their turn */
  pendingOutgoing = new Map();
  /**
   * Native reads taken in order and not yet sent: they wait while the Bridge
   * has as many messages of this connection unacknowledged as it takes.
   * @type {Array<{data: string, bytes: number}>}
   */
  unsent = [];
  /** @type {Map<number, RemoteData>} remote data waiting for its turn */
  pendingIncoming = new Map();
  /** @type {(RemoteData & {seq: number, at: number})|null} a remote message taken for writing, partly written */
  writing = null;
  pendingBytes = 0;
  /** @type {Map<number, {bytes: number, data: string, sentAt: number}>} in sequence order */
  outstanding = new Map();
  lastAcked = 0;
  /** @type {number|null} the native read after which the local client ended its input */
  localFinSeq = null;
  /** @type {number|null} */
  remoteFinSeq = null;
  flushing = false;
  unackedBytes = 0;
  /**
   * When the Bridge last sent anything on this connection, or this side
   * sent something that waits for its answer while nothing else did.
   */
  answeredAt = 0;
  /** @type {{seq: number, since: number}|null} the message that remote data waits behind, and since when */
  hole = null;
  /** @type {Uint8Array[]} */
  #pieceBuffers = [];
  #pieceTurn = 0;

  /**
   * @param {string} id the native stream id
   * @param {number} now
   */
  constructor(id, now) {
    this.id = id;
    this.openSentAt = now;
    /** When the first "open" went out, 0 while none has. */
    this.openSince = 0;
  }

  /**
   * The buffer for the next piece to write. Pieces take turns in two: the
   * next piece is made while the write of the one before is in flight, and
   * that one's bytes stay its own until its write has answered.
   */
  pieceBuffer() {
    this.#pieceTurn ^= 1;
    return (this.#pieceBuffers[this.#pieceTurn] ??= new Uint8Array(WRITE_PIECE_BYTES));
  }

  /** The remote "fin" has come, and every message before it. */
  get remoteDataWhole() {
    if (this.remoteFinSeq === null) return false;
    for (let seq = this.nextIncoming; seq <= this.remoteFinSeq; seq += 1) {
      if (!this.pendingIncoming.has(seq)) return false;
    }
    return true;
  }

  /** Every remote message up to the remote "fin" has been taken for writing. */
  get remoteFinReady() {
    return !this.remoteFin && this.remoteFinSeq !== null && this.nextIncoming > this.remoteFinSeq;
  }
}

/**
 * Takes the next message's data from the native reads waiting to be sent:
 * the first read, and as many after it as fit in one message with it.
 * @param {Array<{data: string, bytes: number}>} unsent
 * @returns {{data: string, bytes: number}}
 */
function takeMessage(unsent) {
  let count = 1;
  let bytes = unsent[0].bytes;
  while (count < unsent.length && bytes + unsent[count].bytes <= OUTGOING_CHUNK) bytes += unsent[count++].bytes;
  if (count === 1) return /** @type {{data: string, bytes: number}} */ (unsent.shift());
  const joined = new Uint8Array(bytes);
  let at = 0;
  for (const read of unsent.splice(0, count)) {
    decodeBase64Range(read.data, 0, read.bytes, joined, at);
    at += read.bytes;
  }
  return { data: bytesToBase64(joined), bytes };
}

/**
 * The data of one remote message: the Base64 text it came in, and its size.
 * @typedef {{text: string, size: number}} RemoteData
 */

/**
 * What the relay needs of its tunnel. The relay is one half of `PortTunnel`;
 * it reads the tunnel's state and reports through it.
 * @typedef {object} RelayHost
 * @property {Map<string, TunnelStream>} streams
 * @property {boolean} bridgeAnswersFin the Bridge has shown that it answers a "fin" (learned, never assumed)
 * @property {{send: (message: object) => boolean, bufferedAmount: number, readyState: number}|null} channel
 * @property {boolean} closed
 * @property {Promise<void>|null} reconnecting
 * @property {string} localId
 * @property {number} inboundBytes
 * @property {() => {chunk: number, ack: number}} sizes
 * @property {(text: string) => void} status
 * @property {(total: number) => void} traffic
 * @property {(reason: string) => void} loss
 * @property {(command: string, args: object) => Promise<any>} native
 * @property {(command: string, fields: object, bytes: Uint8Array) => Promise<any>} nativeData
 * @property {() => number} now
 * @property {{repeatAfterMs: number, resumeFlushMs: number, stallAfterMs: number, longestEndRepeatMs: number}} timing
 * @property {{port: number, displayUrl: string}} target
 * @property {string} label
 */

export class StreamRelay {
  /** @type {ReturnType<typeof setTimeout>|null} */
  #flushTimer = null;

  /** @param {RelayHost} tunnel */
  constructor(tunnel) {
    this.tunnel = tunnel;
  }

  get #streams() {
    return this.tunnel.streams;
  }

  #connectedText() {
    return `Connected to port ${this.tunnel.target.port} on ${this.tunnel.label}`;
  }

  /** @param {any} payload */
  #ours(payload) {
    return !this.tunnel.closed && payload?.tunnelId === this.tunnel.localId;
  }

  /** A local client connected to the preview port. */
  nativeOpen(payload) {
    if (!this.#ours(payload) || !isStreamId(payload.streamId) || this.#streams.has(payload.streamId)) return;
    const { tunnel } = this;
    const streamId = payload.streamId;
    tunnel.status(`Connecting to port ${tunnel.target.port} on ${tunnel.label}`);
    const stream = new TunnelStream(streamId, tunnel.now());
    this.#streams.set(streamId, stream);
    if (!tunnel.channel || tunnel.reconnecting) {
      // The repeat check sends the "open" as soon as pairing has succeeded.
      stream.openSentAt = 0;
      return;
    }
    stream.openSince = stream.openSentAt;
    if (!tunnel.channel.send({ type: 'open', streamId })) tunnel.loss('Preview stream could not open');
  }

  /**
   * A connection this side opened on the Bridge without a local one (a port
   * check) is closed there as any other: "close" until the Bridge answers.
   * @param {string} streamId
   */
  closeRemoteOnly(streamId) {
    const channel = this.tunnel.channel;
    if (!channel || this.#streams.has(streamId)) return;
    const stream = new TunnelStream(streamId, this.tunnel.now());
    stream.released = true;
    this.#streams.set(streamId, stream);
    this.closeStream(streamId, true);
  }

  /**
   * The live record of a native event's connection: none once its local
   * socket was closed.
   * @param {any} payload
   */
  #nativeStream(payload) {
    if (!this.#ours(payload)) return undefined;
    const stream = this.#streams.get(payload.streamId);
    return stream && !stream.released ? stream : undefined;
  }

  /** Bytes the local client sent, read against credit. */
  nativeBytes(payload) {
    const stream = this.#nativeStream(payload);
    const { seq, data } = payload ?? {};
    if (!stream?.opened || typeof data !== 'string' || !Number.isSafeInteger(seq)) return;
    if (seq < stream.nextRead || seq > stream.nextRead + MAX_AHEAD || stream.pendingOutgoing.has(seq)) return;
    stream.pendingOutgoing.set(seq, data);
    this.#flushOutgoing(stream);
  }

  /** The local client ended its input after its message `seq`. */
  nativeFin(payload) {
    const stream = this.#nativeStream(payload);
    if (!stream || !Number.isSafeInteger(payload.seq) || payload.seq < 0) return;
    stream.localFinSeq = payload.seq;
    this.#flushOutgoing(stream);
  }

  /** The local connection failed or was closed natively. */
  nativeClose(payload) {
    const stream = this.#nativeStream(payload);
    if (stream) this.#finishStream(stream.id, true);
  }

  /**
   * Sends the local client's data in order. The Bridge takes at most 32
   * messages of a connection beyond what it has written, and messages lost
   * on the way (a relay that restarts, a computer offline for a while) come
   * again only after the repeat time, behind any sent since: so no more than
   * 32 are ever unacknowledged. Native reads that arrive meanwhile wait, and
   * go out together in messages of up to a chunk once acknowledgements make
   * room; they are no more than the credit, which returns only with those
   * acknowledgements, so the rest of a client's data waits in its socket.
   * @param {TunnelStream} stream
   */
  #flushOutgoing(stream) {
    while (stream.pendingOutgoing.has(stream.nextRead)) {
      const data = /** @type {string} */ (stream.pendingOutgoing.get(stream.nextRead));
      stream.pendingOutgoing.delete(stream.nextRead);
      stream.nextRead += 1;
      const bytes = base64DecodedLength(data);
      if (bytes <= 0 || bytes > OUTGOING_CHUNK) {
        this.closeStream(stream.id, true);
        return;
      }
      stream.unsent.push({ data, bytes });
    }
    const channel = this.tunnel.channel;
    while (stream.opened && stream.unsent.length > 0 && stream.outstanding.size < MAX_AHEAD) {
      if ((channel?.bufferedAmount ?? 0) >= BUFFERED_PAUSE) {
        this.#scheduleFlush();
        return;
      }
      const { data, bytes } = takeMessage(stream.unsent);
      const seq = stream.nextOutgoing;
      stream.nextOutgoing += 1;
      if (!channel?.send({ type: 'bytes', streamId: stream.id, seq, data })) {
        this.closeStream(stream.id, true);
        return;
      }
      const now = this.tunnel.now();
      if (stream.outstanding.size === 0) stream.answeredAt = now;
      stream.outstanding.set(seq, { bytes, data, sentAt: now });
      stream.lastSent = { seq, data };
    }
    // The "fin" follows every data message before it; an unopened stream has
    // nothing to end on the remote side yet.
    const allSent = stream.localFinSeq !== null && stream.nextRead > stream.localFinSeq && stream.unsent.length === 0;
    if (stream.opened && !stream.localFin && allSent) {
      stream.localFin = true;
      // The wait for the answer counts from here, as for data sent with none waiting.
      if (stream.outstanding.size === 0) stream.answeredAt = this.tunnel.now();
      this.#sendFin(stream);
      if (stream.remoteFin) this.#bothEnded(stream);
    }
  }

  /** @param {TunnelStream} stream */
  #sendFin(stream) {
    const now = this.tunnel.now();
    if (stream.finRepeat) stream.finRepeat.sent(now);
    else stream.finRepeat = new EndRepeat(now, this.tunnel.timing);
    return this.tunnel.channel?.send({ type: 'fin', streamId: stream.id, seq: stream.nextOutgoing - 1 }) ?? false;
  }

  /**
   * Sends the local "fin" again when it is due, until the Bridge has shown
   * that it has it or the repeats are over. A Bridge that answers "fin"
   * says so itself. Against any other Bridge the last data message goes
   * behind the "fin": the Bridge has taken it, and answers its repeat with
   * an acknowledgement, which also shows that the "fin" sent just before it
   * on the same ordered channel has come. Where the client sent no data
   * there is nothing to ask with: the "fin" goes on its schedule, and the
   * connection stays as it is once the repeats are over. False when a send
   * failed.
   * @param {TunnelStream} stream
   * @param {number} now
   */
  #repeatFin(stream, now) {
    const repeat = stream.finRepeat;
    if (!repeat || stream.finAnswered) return true;
    if (repeat.over(now)) {
      stream.finRepeat = null;
      stream.probing = false;
      if (stream.released) this.#streams.delete(stream.id);
      return true;
    }
    if (!repeat.due(now)) return true;
    if (!this.#sendFin(stream)) return false;
    const probe = stream.lastSent;
    if (this.tunnel.bridgeAnswersFin || !probe || stream.outstanding.size > 0) return true;
    stream.probing = true;
    return this.tunnel.channel?.send({ type: 'bytes', streamId: stream.id, seq: probe.seq, data: probe.data }) ?? false;
  }

  /**
   * The Bridge has shown that it has the local "fin": it is not sent again,
   * and a connection whose two directions have ended goes.
   * @param {TunnelStream} stream
   */
  #finDelivered(stream) {
    stream.finAnswered = true;
    stream.finRepeat = null;
    stream.probing = false;
    if (stream.remoteFin) this.#bothEnded(stream);
  }

  // One timer for the whole tunnel resumes every stream once the realtime
  // socket has drained below the pause threshold.
  #scheduleFlush() {
    if (this.#flushTimer !== null) return;
    this.#flushTimer = setTimeout(() => {
      this.#flushTimer = null;
      if (this.tunnel.closed) return;
      for (const stream of [...this.#streams.values()]) {
        if (this.#streams.get(stream.id) === stream) this.#flushOutgoing(stream);
      }
    }, this.tunnel.timing.resumeFlushMs);
  }

  /**
   * Sends again what has waited too long for an answer, and closes on both
   * sides the connections that the Bridge has left stalled. What one
   * connection sends again is bounded: an "open" every repeat time for the
   * stall time; its data while the Bridge answers (each unacknowledged
   * message at most once per repeat time); its "fin" and its "close" at
   * most six times each (`EndRepeat`), with a probe behind each repeat of
   * the "fin", and a "close" once per repeat time as the answer to anything
   * the Bridge still sends on the connection, for the stall time. So no
   * connection sends anything again once the stall time has passed since its
   * ends went, and a tunnel sends no more than its connections do.
   */
  repeatCheck() {
    const { tunnel } = this;
    const channel = tunnel.channel;
    if (!channel || tunnel.reconnecting || tunnel.closed) return;
    const now = tunnel.now();
    const age = tunnel.timing.repeatAfterMs;
    const limit = tunnel.timing.stallAfterMs;
    for (const stream of [...this.#streams.values()]) {
      if (stream.closing) {
        // Both sides have been reset as far as this side can: the record goes.
        if (stream.closing.over(now)) this.#streams.delete(stream.id);
        else if (stream.closing.due(now)) {
          stream.closing.sent(now);
          if (!channel.send({ type: 'close', streamId: stream.id })) return;
        }
        continue;
      }
      if (!stream.opened) {
        if (stream.openSince > 0 && now - stream.openSince >= limit) {
          this.closeStream(stream.id, true);
          continue;
        }
        if (now - stream.openSentAt < age) continue;
        if (!channel.send({ type: 'open', streamId: stream.id })) return;
        stream.openSentAt = now;
        if (stream.openSince === 0) stream.openSince = now;
        continue;
      }
      if (this.#stalled(stream, now)) {
        this.closeStream(stream.id, true);
        continue;
      }
      if (!this.#repeatFin(stream, now)) return;
      if (!this.#alive(stream)) continue;
      for (const [seq, message] of stream.outstanding) {
        if (now - message.sentAt < age) break;
        if (channel.bufferedAmount >= BUFFERED_PAUSE) return;
        message.sentAt = now;
        if (!channel.send({ type: 'bytes', streamId: stream.id, seq, data: message.data })) return;
      }
    }
  }

  /**
   * Whether the Bridge has left a connection unable to go on for the stall
   * time: remote data waits behind a message that has not come (the local
   * client would be left with a hole in its data), or the Bridge has sent
   * nothing at all on the connection while something of this side's waited
   * for an answer that it gives: local data (whose repeats it answers), the
   * local "fin" when it has shown that it answers "fin", or a probe behind
   * the "fin" when it has not. The Bridge sends a missing message again
   * within a few seconds and answers every repeat of ours, so either means
   * that it has lost the connection or will never fill the gap. A "fin"
   * that a Bridge without an answer to it leaves unanswered is no stall:
   * that Bridge is only asked with data. A client that is slow to read is
   * not stalled: its write is still in flight.
   * @param {TunnelStream} stream
   * @param {number} now
   */
  #stalled(stream, now) {
    const limit = this.tunnel.timing.stallAfterMs;
    const finWaits = stream.localFin && !stream.finAnswered && (this.tunnel.bridgeAnswersFin ? stream.finRepeat !== null : stream.probing);
    if ((stream.outstanding.size > 0 || finWaits) && now - stream.answeredAt >= limit) return true;
    const waiting =
      stream.pendingIncoming.size > 0 || (stream.remoteFinSeq !== null && stream.remoteFinSeq >= stream.nextIncoming);
    if (stream.flushing || !waiting || stream.pendingIncoming.has(stream.nextIncoming)) {
      stream.hole = null;
      return false;
    }
    if (stream.hole?.seq !== stream.nextIncoming) stream.hole = { seq: stream.nextIncoming, since: now };
    return now - stream.hole.since >= limit;
  }

  /**
   * A stream message from the Bridge (already validated).
   * @param {any} message
   * @param {number} size the size of a "bytes" message's data
   */
  remoteMessage(message, size) {
    if (this.tunnel.closed) return;
    const stream = this.#streams.get(message.streamId);
    if (!stream) return;
    const now = this.tunnel.now();
    if (stream.closing) {
      // The Bridge's "close" answers this side's; an error also says the
      // connection is gone there. Anything else shows that the Bridge still
      // has the connection and has not had the "close": it goes again, at
      // most once per repeat time.
      if (message.type === 'close' || message.type === 'error') this.#streams.delete(stream.id);
      else if (now - stream.closing.sentAt >= this.tunnel.timing.repeatAfterMs) {
        stream.closing.sentAt = now;
        this.tunnel.channel?.send({ type: 'close', streamId: stream.id });
      }
      return;
    }
    // Whatever the Bridge sends on a connection shows that it still has it.
    stream.answeredAt = now;
    switch (message.type) {
      case 'opened':
        this.#remoteOpened(stream);
        break;
      case 'ack':
        this.#remoteAck(stream, message.seq, message.fin === true);
        break;
      case 'bytes':
        this.#remoteBytes(stream, message.seq, { text: message.data, size });
        break;
      case 'fin':
        if (message.seq < stream.nextIncoming - 1 || message.seq > stream.nextIncoming + MAX_AHEAD) {
          this.closeStream(stream.id, true);
          return;
        }
        stream.remoteFinSeq = message.seq;
        // A repeat of a "fin" already passed on: the answer was lost.
        if (stream.remoteFin) this.#answerFin(stream);
        else this.#flushIncoming(stream);
        break;
      case 'error':
        this.tunnel.status(
          message.code === 'connection_refused'
            ? `Port ${this.tunnel.target.port} is not listening on ${this.tunnel.label}`
            : 'Remote preview service failed',
        );
        this.closeStream(stream.id, false);
        break;
      case 'close':
        this.#remoteClose(stream);
        break;
    }
  }

  /**
   * The Bridge dropped the connection. Its data is known to be whole only
   * when its "fin" came with every message before it: what is left of it is
   * written, and the local connection then ends in order. Anything less is
   * reset. Each "close" is answered with "close", so that the Bridge stops
   * sending it again.
   * @param {TunnelStream} stream
   */
  #remoteClose(stream) {
    this.tunnel.channel?.send({ type: 'close', streamId: stream.id });
    if (stream.remoteClosed) return;
    if (stream.remoteFin) {
      this.#finishStream(stream.id, false);
    } else if (stream.remoteDataWhole) {
      stream.remoteClosed = true;
      this.#flushIncoming(stream);
    } else {
      this.closeStream(stream.id, false);
    }
  }

  /** @param {TunnelStream} stream */
  #remoteOpened(stream) {
    stream.opened = true;
    this.tunnel.status(this.#connectedText());
    this.#grant(stream, INITIAL_CREDIT);
    this.tunnel.status(`Loading ${this.tunnel.target.displayUrl}`);
  }

  /**
   * An acknowledgement of data; one marked `fin` also says that the Bridge
   * has written every message up to the local "fin" and ended its output.
   * @param {TunnelStream} stream
   * @param {number} seq
   * @param {boolean} fin
   */
  #remoteAck(stream, seq, fin) {
    if (seq >= stream.nextOutgoing) {
      this.closeStream(stream.id, true);
      return;
    }
    // An answer to a "fin" shows that this Bridge answers every "fin" it
    // has; until one comes, none is waited for.
    if (fin) this.tunnel.bridgeAnswersFin = true;
    if (stream.localFin && !stream.finAnswered && (fin ? seq === stream.nextOutgoing - 1 : stream.probing)) {
      this.#finDelivered(stream);
    }
    if (seq <= stream.lastAcked || !this.#alive(stream)) return;
    let bytes = 0;
    for (const [sent, message] of stream.outstanding) {
      if (sent > seq) break;
      bytes += message.bytes;
      stream.outstanding.delete(sent);
    }
    stream.lastAcked = seq;
    // The native side refuses a grant of 0 or above its cap, and would cap
    // the credit there anyway.
    if (bytes > 0) this.#grant(stream, Math.min(bytes, INITIAL_CREDIT));
    // The acknowledged messages made room for what waits.
    this.#flushOutgoing(stream);
  }

  /**
   * @param {TunnelStream} stream
   * @param {number} seq
   * @param {RemoteData} data
   */
  #remoteBytes(stream, seq, data) {
    if (seq < stream.nextIncoming) {
      this.tunnel.channel?.send({ type: 'ack', streamId: stream.id, seq: stream.lastWritten });
      return;
    }
    // A repeat of a message that already waits here is no new data: it
    // neither counts against the budget nor replaces the first copy.
    if (stream.pendingIncoming.has(seq)) return;
    if (seq > stream.nextIncoming + MAX_AHEAD || stream.pendingBytes + data.size > HELD_BACK_ACKS * this.tunnel.sizes().ack) {
      this.closeStream(stream.id, true);
      return;
    }
    stream.pendingIncoming.set(seq, data);
    stream.pendingBytes += data.size;
    this.#flushIncoming(stream);
  }

  /**
   * @param {TunnelStream} stream
   * @param {number} bytes
   */
  #grant(stream, bytes) {
    // A closed local socket takes no credit, and its refusal is no failure.
    if (stream.released) return;
    this.tunnel.native('preview_credit', { streamId: stream.id, bytes }).catch(() => this.closeStream(stream.id, true));
  }

  /** @param {TunnelStream} stream */
  #alive(stream) {
    return this.#streams.get(stream.id) === stream;
  }

  /**
   * Writes the remote data that is next in order to the local client, one
   * `preview_write` at a time: the native side keeps bytes in order only
   * because the page never has two writes of a connection in flight. Each
   * piece is as large as a write may be, and runs on into the next message
   * when that one is already here, so a message costs no extra write for a
   * short tail. The next piece is taken and decoded while a write is in
   * flight, so that it leaves as soon as that write has answered.
   * @param {TunnelStream} stream
   */
  async #flushIncoming(stream) {
    if (stream.flushing) return;
    stream.flushing = true;
    const { tunnel } = this;
    try {
      let piece = this.#nextPiece(stream);
      while (piece) {
        const writing = tunnel.nativeData('preview_write', { streamId: stream.id }, piece.bytes);
        const next = this.#nextPiece(stream);
        await writing;
        if (!this.#alive(stream) || !this.#written(stream, piece.finished)) return;
        piece = next ?? this.#nextPiece(stream);
      }
      if (stream.remoteFinReady) {
        await tunnel.native('preview_shutdown_write', { streamId: stream.id });
        if (!this.#alive(stream)) return;
        stream.remoteFin = true;
        if (stream.remoteClosed) this.#finishStream(stream.id, false);
        else if (this.#answerFin(stream) && stream.localFin) this.#bothEnded(stream);
      }
    } catch (_) {
      this.closeStream(stream.id, true);
    } finally {
      stream.flushing = false;
      if (this.#alive(stream) && (stream.pendingIncoming.has(stream.nextIncoming) || stream.remoteFinReady)) {
        this.#flushIncoming(stream);
      }
    }
  }

  /**
   * Counts the remote messages a write completed and acknowledges each full
   * acknowledgement size; false when the stream had to be closed.
   * @param {TunnelStream} stream
   * @param {Array<{seq: number, bytes: number}>} finished
   */
  #written(stream, finished) {
    const { tunnel } = this;
    for (const { seq, bytes } of finished) {
      tunnel.inboundBytes += bytes;
      tunnel.traffic(tunnel.inboundBytes);
      stream.lastWritten = seq;
      stream.unackedBytes += bytes;
      if (stream.unackedBytes >= tunnel.sizes().ack) {
        stream.unackedBytes = 0;
        if (!tunnel.channel?.send({ type: 'ack', streamId: stream.id, seq })) {
          this.closeStream(stream.id, true);
          return false;
        }
      }
    }
    return true;
  }

  /**
   * Takes up to one write's worth of the remote data next in order: the rest
   * of the message being written, then the messages that follow it without
   * a gap, decoded from their text (checked on arrival) into one of the
   * stream's piece buffers. A message is taken for writing (and
   * `nextIncoming` moves past it) only when its first byte goes into a piece.
   * @param {TunnelStream} stream
   * @returns {{bytes: Uint8Array, finished: Array<{seq: number, bytes: number}>}|null} null when nothing is ready
   */
  #nextPiece(stream) {
    if (!stream.writing && !stream.pendingIncoming.has(stream.nextIncoming)) return null;
    const buffer = stream.pieceBuffer();
    const finished = [];
    let size = 0;
    while (size < WRITE_PIECE_BYTES) {
      if (!stream.writing) {
        const data = stream.pendingIncoming.get(stream.nextIncoming);
        if (!data) break;
        stream.pendingIncoming.delete(stream.nextIncoming);
        stream.pendingBytes -= data.size;
        stream.writing = { ...data, seq: stream.nextIncoming, at: 0 };
        stream.nextIncoming += 1;
      }
      const message = stream.writing;
      const take = Math.min(WRITE_PIECE_BYTES - size, message.size - message.at);
      decodeBase64Range(message.text, message.at, take, buffer, size);
      size += take;
      message.at += take;
      if (message.at === message.size) {
        finished.push({ seq: message.seq, bytes: message.size });
        stream.writing = null;
      }
    }
    return { bytes: buffer.subarray(0, size), finished };
  }

  /**
   * Tells the Bridge that its "fin" has been passed on, with every message
   * before it written; false when the stream had to be closed.
   * @param {TunnelStream} stream
   */
  #answerFin(stream) {
    stream.unackedBytes = 0;
    if (this.tunnel.channel?.send({ type: 'ack', streamId: stream.id, seq: stream.lastWritten, fin: true })) return true;
    this.closeStream(stream.id, true);
    return false;
  }

  /**
   * Both directions have ended: the local connection closes in order, and
   * the record stays while the local "fin" goes again (until the Bridge has
   * shown that it has it, or the repeats are over).
   * @param {TunnelStream} stream
   */
  #bothEnded(stream) {
    this.#releaseLocal(stream, false);
    if (stream.finAnswered || !stream.finRepeat) this.#streams.delete(stream.id);
  }

  /**
   * Ends one connection whose data can no longer be complete: tells the
   * Bridge unless asked not to, and resets the local connection, so that a
   * client whose answer ends with the connection sees an error rather than
   * an end of data after part of it.
   * @param {string} streamId
   * @param {boolean} tell
   */
  closeStream(streamId, tell) {
    this.#release(streamId, tell, true);
  }

  /**
   * Ends one connection whose data went through whole, or whose local client
   * ended it: tells the Bridge unless asked not to, and closes the local
   * connection in order.
   * @param {string} streamId
   * @param {boolean} tell
   */
  #finishStream(streamId, tell) {
    this.#release(streamId, tell, false);
  }

  /**
   * Closes the local connection and, unless asked not to, the Bridge's: then
   * the record stays, and "close" goes again (`EndRepeat`), until the Bridge
   * answers with its own or the repeats are over. Without telling, or
   * without a channel, the connection is forgotten at once.
   * @param {string} streamId
   * @param {boolean} tell
   * @param {boolean} reset
   */
  #release(streamId, tell, reset) {
    const stream = this.#streams.get(streamId);
    if (!stream) return;
    if (stream.closing) {
      if (!tell) this.#streams.delete(streamId);
      return;
    }
    this.#releaseLocal(stream, reset);
    const channel = this.tunnel.channel;
    if (!tell || channel?.readyState !== 1) {
      this.#streams.delete(streamId);
      return;
    }
    stream.closing = new EndRepeat(this.tunnel.now(), this.tunnel.timing);
    channel.send({ type: 'close', streamId });
  }

  /**
   * @param {TunnelStream} stream
   * @param {boolean} reset
   */
  #releaseLocal(stream, reset) {
    if (stream.released) return;
    stream.released = true;
    const streamId = stream.id;
    this.tunnel.native('preview_close_socket', reset ? { streamId, reset: true } : { streamId }).catch(() => {});
  }

  /** Stops the resume timer; the tunnel ends its streams itself. */
  stop() {
    if (this.#flushTimer !== null) clearTimeout(this.#flushTimer);
    this.#flushTimer = null;
  }
}
