// The media endpoint outside the desktop app: the service worker "media-sw.js"
// forwards every request for a "__media/" URL to the page over a message
// port, and the page answers it from the media server piece by piece, as the
// worker's stream pulls.

import { mediaDelayMs } from './media-settings.js';
import { mediaResponse } from './serve.js';

const WORKER_SCRIPT = 'media-sw.js';

/** @type {Promise<boolean>|null} the registration in progress, or the one that succeeded */
let registration = null;
let listening = false;

/**
 * Registers the media service worker and makes sure it controls the page.
 * Only a success is kept: after a false answer the next call tries again.
 * @returns {Promise<boolean>} true when a worker controls the page
 */
export function registerMediaWorker() {
  if (!registration) {
    const attempt = tryRegister();
    registration = attempt;
    attempt.then((controlled) => {
      if (!controlled && registration === attempt) registration = null;
    });
  }
  return registration;
}

async function tryRegister() {
  try {
    const container = globalThis.navigator?.serviceWorker;
    if (!container || !globalThis.isSecureContext) return false;
    if (!listening) {
      listening = true;
      container.addEventListener('message', (event) => {
        const data = event.data;
        if (data && typeof data === 'object' && 'media' in data && event.ports[0]) serveWorkerRequest(data, event.ports[0]);
      });
      // Messages from the worker wait in a queue until the page asks for them.
      container.startMessages();
    }
    await container.register(WORKER_SCRIPT, { scope: './' });
    if (!container.controller) {
      const ready = await container.ready;
      await new Promise((resolve) => {
        const timer = setTimeout(done, mediaDelayMs('claimWaitMs'));
        function done() {
          clearTimeout(timer);
          container.removeEventListener('controllerchange', done);
          resolve(undefined);
        }
        container.addEventListener('controllerchange', done);
        ready.active?.postMessage('claim');
      });
    }
    return !!container.controller;
  } catch (_) {
    return false;
  }
}

/**
 * Answers one request that the worker forwarded: the head at once, then one
 * piece of the body for each "pull", until the end, a failure or "cancel".
 * @param {{media: string, range?: string|null, method?: string}} request
 * @param {MessagePort} port
 */
export function serveWorkerRequest({ media, range, method }, port) {
  const answer = mediaResponse(String(media), range ?? null, method || 'GET');
  port.postMessage({ status: answer.status, headers: answer.headers, body: answer.body !== null });
  if (!answer.body) {
    port.close();
    return;
  }
  const controller = new AbortController();
  const body = answer.body(controller.signal);
  let ended = false;
  const end = () => {
    ended = true;
    port.close();
  };
  port.onmessage = async (event) => {
    if (ended) return;
    if (event.data === 'cancel') {
      controller.abort();
      end();
      body.return(undefined).catch(() => {});
      return;
    }
    try {
      const { done, value } = await body.next();
      if (ended) return;
      if (done) {
        port.postMessage({ done: true });
        end();
        return;
      }
      // The bytes are a view of a cached record; the worker gets a copy.
      const chunk = value.slice().buffer;
      port.postMessage({ chunk }, [chunk]);
    } catch (_) {
      if (ended) return;
      port.postMessage({ error: true });
      end();
    }
  };
}
