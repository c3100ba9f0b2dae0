// The worker that opens the relay's frames for the page. It gets the opening
// key as a message of its own and then the frames' text; it opens several
// frames at once and answers each, in the order they came, with what
// `openInboundFrame` made of it.

import { openInboundFrame } from './inbound-frame.js';

/** @type {CryptoKey|null} */
let openKey = null;
let answered = Promise.resolve();

self.onmessage = ({ data }) => {
  if (typeof data === 'object' && data !== null && 'openKey' in data) {
    openKey = data.openKey;
    return;
  }
  const opening = openInboundFrame(openKey, data);
  // Every frame gets exactly one answer, so the page can pair them up.
  answered = answered.then(async () => {
    try {
      self.postMessage(await opening);
    } catch (_) {
      self.postMessage(null);
    }
  });
};
