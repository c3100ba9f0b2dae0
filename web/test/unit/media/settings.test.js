import assert from 'node:assert/strict';
import { afterEach, describe, it } from 'node:test';
import { cacheLimitBytes, isAndroidPage, longReadAhead } from '../../../js/media/media-settings.js';

const MiB = 1024 * 1024;

/** Runs a check as a page whose navigator reports these values. */
function asEngine({ userAgent, platform = 'Linux x86_64', maxTouchPoints = 0 }, check) {
  Object.defineProperty(globalThis, 'navigator', { value: { userAgent, platform, maxTouchPoints }, configurable: true });
  return check();
}

afterEach(() => {
  delete globalThis.navigator;
});

describe('media settings', () => {
  it('reads ahead in one long stream only on Chrome 126 or later outside iOS', () => {
    const cases = [
      [{ userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36' }, true],
      [{ userAgent: 'Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36 Edg/131.0' }, true],
      [{ userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/125.0.0.0 Safari/537.36' }, false],
      [{ userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15' }, false],
      [{ userAgent: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Chrome/130.0 Mobile/15E148' }, false],
      [{ userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 Chrome/130.0', platform: 'MacIntel', maxTouchPoints: 5 }, false],
      [{ userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 Chrome/130.0', platform: 'MacIntel', maxTouchPoints: 0 }, true],
    ];
    for (const [engine, expected] of cases) assert.equal(asEngine(engine, longReadAhead), expected, engine.userAgent);
  });

  it('caches less per file on iOS, and tells Android pages apart', () => {
    assert.equal(asEngine({ userAgent: 'Mozilla/5.0 (X11; Linux x86_64) Chrome/130.0' }, cacheLimitBytes), 128 * MiB);
    assert.equal(asEngine({ userAgent: 'Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)' }, cacheLimitBytes), 96 * MiB);
    assert.equal(asEngine({ userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) Chrome/130.0' }, isAndroidPage), true);
    assert.equal(asEngine({ userAgent: 'Mozilla/5.0 (X11; Linux x86_64) Chrome/130.0' }, isAndroidPage), false);
  });
});
