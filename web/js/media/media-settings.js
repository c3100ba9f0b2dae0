// How the page's media server is tuned for the engine and device it runs on,
// and the delays that tests shorten.

const MiB = 1024 * 1024;
// Engines from this Chrome version on stream one long read per request well;
// older ones and every iOS engine get stepped reads.
const LONG_READ_AHEAD_SINCE_CHROME = 126;
const CACHE_LIMIT = 128 * MiB;
// iOS web views are killed far sooner for their memory use.
const IOS_CACHE_LIMIT = 96 * MiB;

const DEFAULT_TIMINGS = Object.freeze({
  /** How long a download token stays after its last body ended. */
  releaseMs: 60000,
  /** How long after a body ended its unwanted reads are stopped. */
  pruneMs: 1000,
  /** How long the page waits for its service worker to take control. */
  claimWaitMs: 1500,
});

/** @type {{releaseMs?: number, pruneMs?: number, claimWaitMs?: number, cacheLimit?: number, longReadAhead?: boolean}} */
let overrides = {};

/**
 * Replaces some delays and the engine's read mode so that tests can reach
 * them quickly; the rest keep their defaults.
 * @param {typeof overrides} values
 */
export function setMediaServerOptionsForTest(values) {
  overrides = { ...values };
}

function userAgent() {
  return globalThis.navigator?.userAgent || '';
}

/** An iPhone, iPad or iPod, also when an iPad's browser poses as a Mac. */
function isIosDevice() {
  const nav = globalThis.navigator;
  if (!nav) return false;
  return /iPhone|iPad|iPod/.test(nav.userAgent || '') || (nav.platform === 'MacIntel' && nav.maxTouchPoints > 1);
}

/** True when pieces travel to the native side by HTTP instead of a command. */
export function isAndroidPage() {
  return /Android/.test(userAgent());
}

/** True when a request reads with one long stream instead of stepped reads. */
export function longReadAhead() {
  if (overrides.longReadAhead !== undefined) return overrides.longReadAhead;
  const chrome = /Chrome\/(\d+)/.exec(userAgent());
  return !!chrome && Number(chrome[1]) >= LONG_READ_AHEAD_SINCE_CHROME && !isIosDevice();
}

/** Cached plain bytes per file before the least recently used records go. */
export function cacheLimitBytes() {
  return overrides.cacheLimit ?? (isIosDevice() ? IOS_CACHE_LIMIT : CACHE_LIMIT);
}

/** @param {keyof typeof DEFAULT_TIMINGS} name */
export function mediaDelayMs(name) {
  return overrides[name] ?? DEFAULT_TIMINGS[name];
}
