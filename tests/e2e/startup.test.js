import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { App, sleep, waitFor, xdotool } from './support/app.js';

/** The colour of one screen pixel as "#rrggbb". */
function pixel(png, x, y) {
  const text = execFileSync('convert', [png, '-format', `%[hex:p{${x},${y}}]`, 'info:'], { encoding: 'utf8' });
  return '#' + text.trim().slice(0, 6).toLowerCase();
}

describe('start-up', () => {
  let app;
  before(async () => {
    app = await App.start();
  });
  after(() => app?.stop());

  it('opens the undecorated 1024 x 768 window main on index.html from the asset table', async () => {
    const [main] = await app.windows();
    assert.equal(main.label, 'main');
    assert.equal(main.width, 1024);
    assert.equal(main.height, 768);
    assert.equal(main.decorated, false);
    // The app page sends a user without credentials on to the landing page.
    const own = main.webviews.find((view) => view.label === 'main');
    const page = await app.evalIn('main', 'return { origin: location.origin, path: location.pathname }');
    assert.equal(page.origin, 'cadra://localhost');
    assert.ok(['/index.html', '/landing.html'].includes(page.path), page.path);
    assert.equal(own.uri, `cadra://localhost${page.path}`);
  });

  it('runs the theme boot script before the page modules', async () => {
    const theme = await app.evalIn(
      'main',
      `return {
        theme: document.documentElement.dataset.theme,
        preference: document.documentElement.dataset.themePreference,
        scheme: document.documentElement.style.colorScheme,
        object: typeof window.cadraTheme?.set,
        canvas: getComputedStyle(document.documentElement).getPropertyValue('--canvas').trim(),
      }`,
    );
    assert.deepEqual(theme, { theme: 'dark', preference: 'dark', scheme: 'dark', object: 'function', canvas: '#0d1117' });
  });

  it('paints the page into the window', async () => {
    const [main] = await app.windows();
    await sleep(300);
    const png = app.screenshot(join(app.home, 'startup.png'));
    const inside = pixel(png, main.x + main.width - 20, main.y + main.height - 20);
    const outside = pixel(png, main.x + main.width + 20, main.y + main.height + 20);
    assert.notEqual(inside, outside, 'the window is not drawn');
    assert.notEqual(inside, '#000000');
  });

  it('does not zoom on the web view zoom keys', async () => {
    const before = await app.evalIn('main', 'return [innerWidth, devicePixelRatio]');
    const [main] = await app.windows();
    xdotool('mousemove', main.x + 500, main.y + 400, 'click', 1);
    xdotool('key', 'ctrl+plus', 'ctrl+equal', 'ctrl+KP_Add');
    await sleep(400);
    assert.deepEqual(await app.evalIn('main', 'return [innerWidth, devicePixelRatio]'), before);
  });
});

describe('browser storage', () => {
  it('survives a restart of the program', async () => {
    const first = await App.start();
    const home = first.home;
    await first.evalIn(
      'main',
      `localStorage.setItem('e2e-key', 'kept');
       await new Promise((ok, fail) => {
         const open = indexedDB.open('e2e-db', 1);
         open.onupgradeneeded = () => open.result.createObjectStore('s');
         open.onsuccess = () => {
           const tx = open.result.transaction('s', 'readwrite');
           tx.objectStore('s').put('value', 'k');
           tx.oncomplete = () => { open.result.close(); ok(); };
           tx.onerror = () => fail(tx.error);
         };
         open.onerror = () => fail(open.error);
       });`,
    );
    // Local storage reaches disk asynchronously; give it its moment.
    await sleep(1500);
    first.ownsHome = false;
    await first.stop();

    const second = await App.start({ home });
    try {
      const stored = await waitFor(
        () =>
          second.evalIn(
            'main',
            `const local = localStorage.getItem('e2e-key');
             const indexed = await new Promise((ok) => {
               const open = indexedDB.open('e2e-db', 1);
               open.onsuccess = () => {
                 const get = open.result.transaction('s').objectStore('s').get('k');
                 get.onsuccess = () => ok(get.result);
                 get.onerror = () => ok(null);
               };
               open.onerror = () => ok(null);
             });
             return local && indexed ? { local, indexed } : null;`,
          ),
        { what: 'the stored values' },
      );
      assert.deepEqual(stored, { local: 'kept', indexed: 'value' });
    } finally {
      second.ownsHome = true;
      await second.stop();
    }
  });
});
