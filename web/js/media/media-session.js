// One media token's view of a stored file: the records it has opened, the
// storage reads running ahead of its players, and the 16 MiB windows it keeps
// in the attachments cache. Every body of the token asks this session for
// records, so two players of the same bytes share one storage read.

import { cacheAttachment, cachedAttachment, cachedAttachmentKeys } from '../api/attachments-cache.js';
import { RECORD_BYTES } from '../api/sealed-record.js';
import { storageClient } from '../api/storage-client.js';
import { cacheLimitBytes, longReadAhead } from './media-settings.js';

/** Records in one window, the unit kept in the attachments cache. */
const WINDOW_RECORDS = 256;
// Stepped reads from the record a player needs, within its window.
const READ_STEPS = [16, 64, 64, 128];
// A long read pauses while it is this far ahead of its player.
const LONG_READ_LEAD = 512;
// A read that would reach a requested record only after more than this many
// further records is cut there rather than waited for.
const CUT_DISTANCE = 256;
// Runs of finished players inside this zone past a request are kept.
const NEAR_ZONE = LONG_READ_LEAD + WINDOW_RECORDS;
// The first and last records of a file hold the container's index and are
// asked for again and again by players, so they are never evicted.
const PROTECTED_RECORDS = 16;
// Once a player has moved this far, the next two windows are read too.
const PREFETCH_AFTER = 16;
// Windows waiting for their turn to be saved keep their records alive; past
// this many a complete window is left unsaved rather than held in memory.
const QUEUED_SAVES = 8;

// The engine's database does one thing at a time, and a lookup queued behind
// a pile of 16 MiB writes would hold its reader up for all of them: windows
// are saved one after another, for all tokens of the page.
let windowSaves = Promise.resolve();
let queuedSaves = 0;

/**
 * @typedef {object} MediaFile
 * @property {string} key
 * @property {string} name
 * @property {number} size plain bytes
 * @property {number} stored stored bytes
 * @property {boolean} sealed
 * @property {string} previewType
 */

/**
 * @typedef {object} MediaReader one response body in progress
 * @property {number} at the record it now needs
 * @property {number} from its first record
 * @property {Set<MediaRun>} runs the live runs it started
 * @property {boolean} done
 */

/**
 * @typedef {object} MediaRun one read of consecutive records from storage
 * @property {AbortController} abort
 * @property {number} at the next record it delivers
 * @property {number} b its end (exclusive); lowered when the run is cut
 * @property {MediaReader} owner
 */

/**
 * @typedef {{promise: Promise<any>, resolve: (value?: any) => void, reject: (error: any) => void}} Deferred
 */

/** @returns {Deferred} */
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  // Waiters may be gone by the time a read fails; that is no unhandled error.
  promise.catch(() => {});
  return { promise, resolve, reject };
}

/** The error of a read that was stopped on purpose: the asker tries again. */
function readStopped() {
  return Object.assign(new Error('Read stopped'), { retry: true });
}

export class MediaSession {
  /** @type {Map<number, Uint8Array>} record index to plain bytes, least recently used first */
  cache = new Map();
  bytes = 0;
  /** @type {Map<number, Deferred>} */
  waits = new Map();
  /** @type {Set<number>} records that a live run will deliver */
  pending = new Set();
  /** @type {Set<MediaRun>} */
  runs = new Set();
  /** @type {Set<number>} windows already looked up in the attachments cache */
  loaded = new Set();
  /** @type {Set<number>} windows known to be in the attachments cache */
  saved = new Set();
  /** @type {Map<number, Promise<void>>} */
  reading = new Map();
  /** @type {Promise<void>|null} the one read of which windows the attachments cache holds */
  listing = null;
  poked = deferred();
  active = 0;
  closed = false;
  /** @type {ReturnType<typeof setTimeout>|null} */
  release = null;
  /** @type {Promise<void>|null} */
  refreshing = null;

  /**
   * @param {string} token
   * @param {MediaFile} file
   * @param {{download?: boolean, refresh?: () => Promise<MediaFile>}} [options]
   */
  constructor(token, file, { download = false, refresh } = {}) {
    this.token = token;
    this.file = file;
    this.download = download;
    this.refresh = refresh;
  }

  get recordCount() {
    return Math.ceil(this.file.size / RECORD_BYTES);
  }

  /** Wakes the runs that pause ahead of their players so they look again. */
  poke() {
    const woken = this.poked;
    this.poked = deferred();
    woken.resolve();
  }

  /** Stops every read; bodies waiting for one end with its error. */
  close() {
    this.closed = true;
    if (this.release) clearTimeout(this.release);
    this.release = null;
    for (const run of this.runs) run.abort.abort();
    for (const wait of this.waits.values()) wait.reject(readStopped());
    this.waits.clear();
    this.cache.clear();
    this.bytes = 0;
    this.poke();
  }

  /**
   * Answers record n for a reader whose request ends before record `last`.
   * @param {MediaReader} reader
   * @param {number} n
   * @param {number} last
   * @returns {Promise<Uint8Array>}
   */
  async record(reader, n, last) {
    reader.at = n;
    this.poke();
    await this.lookupWindow(Math.floor(n / WINDOW_RECORDS), n);
    if (this.closed) throw readStopped();
    const hit = this.cached(n);
    if (hit) return hit;
    let wait = this.waits.get(n);
    if (!wait) this.waits.set(n, (wait = deferred()));
    this.poke();
    this.cutRunBehind(n);
    if (!this.pending.has(n)) {
      this.pruneRuns(n);
      this.readAhead(reader, n, last);
    }
    if (!longReadAhead() && n - reader.from >= PREFETCH_AFTER) this.prefetchWindows(reader, n, last);
    return wait.promise;
  }

  /**
   * A cached record, which becomes the most recently used.
   * @param {number} n
   */
  cached(n) {
    const bytes = this.cache.get(n);
    if (!bytes) return null;
    this.cache.delete(n);
    this.cache.set(n, bytes);
    return bytes;
  }

  /** True when some request waits for a record that this run would deliver. */
  awaited(run) {
    for (const index of this.waits.keys()) if (index >= run.at && index < run.b) return true;
    return false;
  }

  /** A request far ahead of a running read cuts that read instead of waiting for it. */
  cutRunBehind(n) {
    for (const run of this.runs) {
      if (run.at > n || n >= run.b || n - run.at <= CUT_DISTANCE) continue;
      const end = run.b;
      run.b = n;
      for (let i = n; i < end; i++) this.pending.delete(i);
      // Requests beyond n counted on this run; they ask again and start
      // reads of their own rather than wait for a read nobody makes.
      for (const [index, wait] of this.waits) {
        if (index > n && index < end) {
          this.waits.delete(index);
          wait.reject(readStopped());
        }
      }
      return;
    }
  }

  /** Drops reads of finished players that nobody waits for and that lie away from n. */
  pruneRuns(n) {
    for (const run of this.runs) {
      const outside = run.b <= n || run.at >= n + NEAR_ZONE;
      if (run.owner.done && outside && !this.awaited(run)) run.abort.abort();
    }
  }

  readAhead(reader, n, last) {
    if (longReadAhead()) {
      this.startRuns(reader, n, last);
      return;
    }
    const limit = Math.min((Math.floor(n / WINDOW_RECORDS) + 1) * WINDOW_RECORDS, last);
    let from = n;
    for (const step of READ_STEPS) {
      const to = Math.min(from + step, limit);
      if (from >= to) return;
      this.startRuns(reader, from, to);
      from = to;
    }
    if (from < limit) this.startRuns(reader, from, limit);
  }

  /** Looks up the two windows after n's and reads what they lack, window by window. */
  prefetchWindows(reader, n, last) {
    const window = Math.floor(n / WINDOW_RECORDS);
    (async () => {
      for (const next of [window + 1, window + 2]) {
        const first = next * WINDOW_RECORDS;
        if (first >= last || this.closed || reader.done) return;
        await this.lookupWindow(next, first);
        if (this.closed) return;
        this.startRuns(reader, first, Math.min(first + WINDOW_RECORDS, last));
      }
    })().catch(() => {});
  }

  /** Starts one run for each stretch of [from, to) that is neither cached nor pending. */
  startRuns(reader, from, to) {
    let i = from;
    while (i < to) {
      if (this.cache.has(i) || this.pending.has(i)) {
        i += 1;
        continue;
      }
      let end = i + 1;
      while (end < to && !this.cache.has(end) && !this.pending.has(end)) end += 1;
      /** @type {MediaRun} */
      const run = { abort: new AbortController(), at: i, b: end, owner: reader };
      for (let k = i; k < end; k++) this.pending.add(k);
      this.runs.add(run);
      reader.runs.add(run);
      this.readRun(run);
      i = end;
    }
  }

  /** @param {MediaRun} run */
  async readRun(run) {
    const { key, stored, sealed } = this.file;
    const signal = run.abort.signal;
    /** @type {AsyncGenerator<Uint8Array>|null} */
    let records = null;
    try {
      records = storageClient.records(key, stored, run.at, { sealed, end: run.b, signal });
      while (run.at < run.b) {
        if (longReadAhead()) await this.pauseWhileAhead(run);
        if (signal.aborted) throw readStopped();
        if (run.at >= run.b) break;
        const { done, value } = await records.next();
        if (signal.aborted) throw readStopped();
        if (done) throw new Error('Storage read failed');
        this.store(run.at, value);
        run.at += 1;
      }
    } catch (error) {
      const reason = signal.aborted ? readStopped() : error;
      for (let i = run.at; i < run.b; i++) {
        const wait = this.waits.get(i);
        if (!wait) continue;
        this.waits.delete(i);
        wait.reject(reason);
      }
    } finally {
      // Closing the reader also cancels its ranged storage request.
      records?.return(undefined).catch(() => {});
      for (let i = run.at; i < run.b; i++) this.pending.delete(i);
      this.runs.delete(run);
      run.owner.runs.delete(run);
    }
  }

  /** A long read waits while it is far ahead of its player and nobody needs its records. */
  async pauseWhileAhead(run) {
    while (
      !run.abort.signal.aborted &&
      run.at < run.b &&
      run.at - run.owner.at > LONG_READ_LEAD &&
      !this.awaited(run)
    ) {
      await this.poked.promise;
    }
  }

  /**
   * Keeps record i and hands it to whoever waits for it.
   * @param {number} i
   * @param {Uint8Array} bytes
   */
  store(i, bytes) {
    this.pending.delete(i);
    const wait = this.waits.get(i);
    if (wait) {
      this.waits.delete(i);
      wait.resolve(bytes);
    }
    if (this.closed || this.cache.has(i)) return;
    this.cache.set(i, bytes);
    this.bytes += bytes.length;
    this.evict();
    this.saveWindow(Math.floor(i / WINDOW_RECORDS));
  }

  evict() {
    const limit = cacheLimitBytes();
    const protectedFrom = this.recordCount - PROTECTED_RECORDS;
    for (const [index, bytes] of this.cache) {
      if (this.bytes <= limit) return;
      if (index < PROTECTED_RECORDS || index >= protectedFrom) continue;
      this.cache.delete(index);
      this.bytes -= bytes.length;
    }
  }

  windowKey(window) {
    return `media:${this.file.key}:${window}`;
  }

  /** The plain length of a window: 16 MiB, or less for the file's last one. */
  windowBytes(window) {
    const start = window * WINDOW_RECORDS * RECORD_BYTES;
    return Math.max(0, Math.min(this.file.size, start + WINDOW_RECORDS * RECORD_BYTES) - start);
  }

  /**
   * The records of a window while all of them are cached, else null.
   * @param {number} window
   */
  windowRecords(window) {
    const first = window * WINDOW_RECORDS;
    const end = Math.min(first + WINDOW_RECORDS, this.recordCount);
    const parts = [];
    for (let i = first; i < end; i++) {
      const bytes = this.cache.get(i);
      if (!bytes) return null;
      parts.push(bytes);
    }
    return parts;
  }

  /**
   * Stores a window in the attachments cache once all its records are cached.
   * The save waits for those before it; the window outlives its token.
   * @param {number} window
   */
  saveWindow(window) {
    if (this.saved.has(window) || queuedSaves >= QUEUED_SAVES) return;
    const parts = this.windowRecords(window);
    if (!parts) return;
    this.saved.add(window);
    queuedSaves += 1;
    const key = this.windowKey(window);
    const { name } = this.file;
    windowSaves = windowSaves
      .then(() => cacheAttachment(key, name, new Blob(parts)))
      .finally(() => {
        queuedSaves -= 1;
      });
  }

  /**
   * Learns in one read which windows of the file the attachments cache
   * holds: the absent ones count as looked up, so a first read of a file
   * never waits on the database for them. Without an answer every window is
   * looked up on its own.
   */
  async listSavedWindows() {
    const file = this.file;
    const keys = await cachedAttachmentKeys(this.windowKey(''));
    if (!keys || this.file !== file || this.closed) return;
    const windows = Math.ceil(this.recordCount / WINDOW_RECORDS);
    for (let window = 0; window < windows; window++) {
      if (keys.has(this.windowKey(window))) this.saved.add(window);
      else this.loaded.add(window);
    }
  }

  /**
   * Loads window w from the attachments cache before any storage read of
   * record n, unless that is known to be pointless.
   * @param {number} window
   * @param {number} n
   */
  async lookupWindow(window, n) {
    if (this.cache.has(n)) return;
    this.listing ??= this.listSavedWindows();
    await this.listing;
    await this.readWindow(window, n);
  }

  /**
   * Reads window w's entry for record n, once, unless the window is known
   * to be absent.
   * @param {number} window
   * @param {number} n
   * @returns {Promise<void>}
   */
  readWindow(window, n) {
    if (this.cache.has(n)) return Promise.resolve();
    // A lookup still running may yet bring the record: waiting for it spares a
    // storage read of what the cache is about to hold.
    let running = this.reading.get(window);
    if (!running) {
      if (this.loaded.has(window) && !this.saved.has(window)) return Promise.resolve();
      this.loaded.add(window);
      const file = this.file;
      running = (async () => {
        const entry = await cachedAttachment(this.windowKey(window));
        // A refresh while the lookup ran replaced the file: its answer is stale.
        if (this.file !== file || this.closed) return;
        // An entry of another length is not this file's window; using it would
        // play the wrong bytes.
        if (!entry || entry.data.byteLength !== this.windowBytes(window)) {
          this.saved.delete(window);
          return;
        }
        this.saved.add(window);
        const data = new Uint8Array(entry.data);
        for (let at = 0, i = window * WINDOW_RECORDS; at < data.length; at += RECORD_BYTES, i++) {
          this.store(i, data.slice(at, at + RECORD_BYTES));
        }
      })()
        .catch(() => this.saved.delete(window))
        .finally(() => this.reading.delete(window));
      this.reading.set(window, running);
    }
    return running;
  }

  /**
   * After the stored object went missing, asks for a fresh file record once
   * for all readers; any other error stands.
   * @param {any} error
   */
  async refreshFile(error) {
    if (!error?.missing || !this.refresh) throw error;
    if (!this.refreshing) {
      this.refreshing = (async () => {
        const file = await this.refresh();
        this.cache.clear();
        this.bytes = 0;
        this.loaded.clear();
        this.saved.clear();
        this.listing = null;
        this.file = file;
      })().finally(() => {
        this.refreshing = null;
      });
    }
    await this.refreshing;
  }
}
