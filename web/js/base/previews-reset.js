// The page's one reset of the native previews: it closes the tunnels that this
// web view still owns from an earlier page, before the first preview starts.

import { nativeCommand } from './host.js';

/** @type {Promise<void>|null} */
let reset = null;

/** @returns {Promise<void>} settles once the single reset has settled */
export function resetPreviewsOnce() {
  if (!reset) {
    reset = nativeCommand('preview_reset', {}).then(
      () => undefined,
      () => undefined,
    );
  }
  return reset;
}
