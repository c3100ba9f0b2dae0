// Zoom is the page's business: a touchpad pinch over a web view never
// reaches the engine's own zoom gesture.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { App } from '../support/app.js';
import { pageLoaded } from '../tabs/support.js';

describe('a touchpad pinch', () => {
  let app;
  before(async () => {
    app = await App.start();
    await pageLoaded(app, 'main');
  });
  after(() => app?.stop());

  it('never starts the engine zooming a tab or the strip', async () => {
    for (const label of ['main', 'tab-strip-main']) {
      for (const scale of [2, 0.5]) {
        assert.deepEqual(await app.control.request('pinch', { label, scale }), { zoomGestureBegan: false }, `${label} ${scale}`);
      }
    }
  });
});
