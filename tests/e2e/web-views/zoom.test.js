// Zoom is the page's business: a touchpad pinch over a web view leaves the
// page's scale and layout as they were.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { App, sleep } from '../support/app.js';
import { pageLoaded } from '../tabs/support.js';

describe('a touchpad pinch', () => {
  let app;
  before(async () => {
    app = await App.start();
    await pageLoaded(app, 'main');
  });
  after(() => app?.stop());

  it('does not zoom the page', async () => {
    const measure = 'return [innerWidth, innerHeight, visualViewport.scale, devicePixelRatio]';
    const unzoomed = await app.evalIn('main', measure);
    for (const scale of [2, 0.5]) {
      assert.equal(await app.control.request('pinch', { label: 'main', scale }), true);
      await sleep(500);
      assert.deepEqual(await app.evalIn('main', measure), unzoomed, `after a pinch to ${scale}`);
    }
  });
});
