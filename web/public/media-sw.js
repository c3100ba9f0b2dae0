// The media service worker. The page that made a "__media/" URL answers it:
// every fetch of such a URL is forwarded to that page over a message port,
// and the answer's body is pulled from the page one piece at a time.

const MEDIA_PATH = '/__media/';

// The worker takes control at once, so that a page can play media on its
// first visit.
self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));
self.addEventListener('message', (event) => {
  if (event.data === 'claim') event.waitUntil(self.clients.claim());
});

self.addEventListener('fetch', (event) => {
  const path = new URL(event.request.url).pathname;
  const at = path.lastIndexOf(MEDIA_PATH);
  if (at < 0) return;
  event.respondWith(answerMedia(event, path.slice(at + MEDIA_PATH.length)));
});

/**
 * The page to ask: the fetch's own page, or for a download navigation, which
 * has none, the first window.
 * @param {FetchEvent} event
 */
async function pageFor(event) {
  if (event.clientId) {
    const own = await self.clients.get(event.clientId);
    if (own) return own;
  }
  const windows = await self.clients.matchAll({ type: 'window' });
  return windows[0] ?? null;
}

/**
 * @param {FetchEvent} event
 * @param {string} token
 */
async function answerMedia(event, token) {
  const page = await pageFor(event);
  if (!page) return new Response(null, { status: 404 });
  const { port1: port, port2 } = new MessageChannel();
  /** @type {((message: any) => void)|null} */
  let awaiting = null;
  const nextMessage = () => new Promise((resolve) => (awaiting = resolve));
  port.onmessage = (message) => {
    const resolve = awaiting;
    awaiting = null;
    resolve?.(message.data);
  };
  const head = nextMessage();
  page.postMessage({ media: token, range: event.request.headers.get('range'), method: event.request.method }, [port2]);
  const { status, headers, body } = await head;
  if (!body) {
    port.close();
    return new Response(null, { status, headers });
  }
  const stream = new ReadableStream({
    async pull(controller) {
      const reply = nextMessage();
      port.postMessage('pull');
      const message = await reply;
      if (message?.chunk) {
        controller.enqueue(new Uint8Array(message.chunk));
      } else if (message?.done) {
        port.close();
        controller.close();
      } else {
        port.close();
        controller.error(new Error('Media read failed'));
      }
    },
    cancel() {
      port.postMessage('cancel');
      port.close();
    },
  });
  return new Response(stream, { status, headers });
}
