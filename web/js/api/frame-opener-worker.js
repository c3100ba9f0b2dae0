// The worker that opens the relay's frames for the page. It gets the opening
// key as a message of its own; then the text of whole frames, answered with
// what `openInboundFrame` made of each, and decrypted payloads, answered with
// their message or null. It works on several at once and answers each, in the
// order they came.

import { openInboundFrame, readInboundMessage } from './inbound-frame.js';

/** @type {CryptoKey|null} */
let openKey = null;
let answered = Promise.resolve();

self.onmessage = ({ data }) => {
  if (typeof data === 'object' && data !== null && 'openKey' in data) {
    openKey = data.openKey;
    return;
  }
  const opening = typeof data === 'string' ? openInboundFrame(openKey, data) : readInboundMessage(data?.flags, data?.payload);
  // Every request gets exactly one answer, so the page can pair them up.
  answered = answered.then(async () => {
    try {
      self.postMessage(await opening);
    } catch (_) {
      self.postMessage(null);
    }
  });
};
