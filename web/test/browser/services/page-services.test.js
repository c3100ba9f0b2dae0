import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, it } from 'node:test';
import { FAKE_HOST_SCRIPT, launchBrowser } from '../../support/browser.js';
import { serveSource } from './fixtures.js';

let browser;
let site;
let page;

before(async () => {
  site = await serveSource();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await site?.close();
});
beforeEach(async () => {
  page = await browser.newPage();
  await page.goto(`${site.url}/blank.html`);
});

/** Opens a dialog from the page and keeps its answer in window.__answer. */
function openDialog(title, buttons, dismiss, description) {
  return page.evaluate(
    async ([title, buttons, dismiss, description]) => {
      const { confirmDialog } = await import('/js/base/confirm-dialog.js');
      document.getElementById('before').focus();
      window.__answer = confirmDialog(title, buttons, dismiss, description);
    },
    [title, buttons, dismiss, description],
  );
}

const answer = () => page.evaluate(() => window.__answer);
const focusedText = () => page.evaluate(() => document.activeElement?.textContent);
const DELETE_BUTTONS = [
  ['keep', 'Keep'],
  ['delete', 'Delete', true],
];

describe('confirmDialog', () => {
  it('is an alert dialog over the page with the buttons in order and the confirming one styled', async () => {
    await openDialog('Delete <b>x</b>?', [...DELETE_BUTTONS, ['later', 'Later']], 'keep', 'It cannot be undone.');
    const shape = await page.evaluate(() => {
      const overlay = document.querySelector('.modal-overlay');
      const box = overlay.querySelector('[role="alertdialog"]');
      return {
        zIndex: getComputedStyle(overlay).zIndex,
        modal: box.getAttribute('aria-modal'),
        title: document.getElementById(box.getAttribute('aria-labelledby')).textContent,
        description: document.getElementById(box.getAttribute('aria-describedby')).textContent,
        buttons: [...box.querySelectorAll('button')].map((b) => `${b.className}:${b.textContent}`),
      };
    });
    assert.deepEqual(shape, {
      zIndex: '1500',
      modal: 'true',
      title: 'Delete <b>x</b>?',
      description: 'It cannot be undone.',
      buttons: ['modal-btn cancel:Keep', 'modal-btn confirm:Delete', 'modal-btn cancel:Later'],
    });
    await page.keyboard.press('Escape');
    assert.equal(await answer(), 'keep');
  });

  it('leaves out the description line when there is none', async () => {
    await openDialog('Sure?', DELETE_BUTTONS, 'keep', '');
    const described = await page.evaluate(() => ({
      attribute: document.querySelector('[role="alertdialog"]').hasAttribute('aria-describedby'),
      line: !!document.querySelector('.confirm-description'),
    }));
    assert.deepEqual(described, { attribute: false, line: false });
  });

  it('presses the confirming button with Enter or Space, or the first when none confirms', async () => {
    for (const key of ['Enter', ' ']) {
      await openDialog('Sure?', DELETE_BUTTONS, 'keep');
      await page.keyboard.press(key === ' ' ? 'Space' : key);
      assert.equal(await answer(), 'delete', key);
    }
    await openDialog('Sure?', [['a', 'A'], ['b', 'B']], null);
    await page.keyboard.press('Enter');
    assert.equal(await answer(), 'a');
  });

  it('moves the focus round the buttons with Tab and Shift+Tab, and Enter presses the focused one', async () => {
    await openDialog('Sure?', [...DELETE_BUTTONS, ['later', 'Later']], 'keep');
    assert.equal(await focusedText(), 'Delete');
    await page.keyboard.press('Tab');
    assert.equal(await focusedText(), 'Later');
    await page.keyboard.press('Tab');
    assert.equal(await focusedText(), 'Keep');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focusedText(), 'Later');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Shift+Tab');
    assert.equal(await focusedText(), 'Keep');
    await page.keyboard.press('Enter');
    assert.equal(await answer(), 'keep');
  });

  it('answers the dismiss value to Escape and a click beside the box, unless it is null', async () => {
    await openDialog('Sure?', DELETE_BUTTONS, 'keep');
    await page.mouse.click(5, 5);
    assert.equal(await answer(), 'keep');

    await openDialog('Sure?', DELETE_BUTTONS, null);
    await page.keyboard.press('Escape');
    await page.mouse.click(5, 5);
    assert.equal(await page.locator('.modal-overlay').count(), 1, 'still open');
    await page.click('text=Delete');
    assert.equal(await answer(), 'delete');
  });

  it('gives the focus back to the element that had it', async () => {
    await openDialog('Sure?', DELETE_BUTTONS, 'keep');
    await page.click('text=Keep');
    assert.equal(await answer(), 'keep');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'before');
    assert.equal(await page.locator('.modal-overlay').count(), 0);
  });
});

describe('loading indicators', () => {
  it('setButtonLoading marks the last button and lets it end over 220 ms', async () => {
    const states = await page.evaluate(async () => {
      const { setButtonLoading } = await import('/js/base/loading.js');
      document.body.insertAdjacentHTML('beforeend', '<button id="a">A</button><button id="b">B</button>');
      const a = document.getElementById('a');
      const b = document.getElementById('b');
      const state = () => [a, b].map((el) => `${el.className}|${el.getAttribute('aria-busy') ?? ''}`);
      const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
      const seen = {};
      setButtonLoading([a, b], true);
      seen.on = state();
      setButtonLoading([a, b], false);
      seen.ending = state();
      await wait(260);
      seen.ended = state();
      setButtonLoading([a, b], true);
      setButtonLoading([a, b], false);
      await wait(100);
      setButtonLoading([b, a], true);
      await wait(200);
      seen.restarted = state();
      return seen;
    });
    assert.deepEqual(states, {
      on: ['|', 'is-loading|true'],
      ending: ['|', 'is-loading is-loading-ending|'],
      ended: ['|', '|'],
      restarted: ['is-loading|true', '|'],
    });
  });

  it('loadingSpinner and closeIconMarkup give their markup', async () => {
    const markup = await page.evaluate(async () => {
      const { loadingSpinner } = await import('/js/base/loading.js');
      const { closeIconMarkup } = await import('/js/base/close-icon.js');
      const holder = document.createElement('div');
      holder.innerHTML = loadingSpinner({ size: 'small', label: 'Connecting "port"' }) + closeIconMarkup;
      const spinner = holder.querySelector('span');
      const icon = holder.querySelector('svg');
      return {
        spinner: [spinner.className, spinner.getAttribute('role'), spinner.getAttribute('aria-label')],
        byDefault: loadingSpinner().includes('aria-label="Loading"'),
        icon: ['class', 'viewBox', 'fill', 'stroke', 'stroke-width', 'stroke-linecap', 'aria-hidden'].map((a) =>
          icon.getAttribute(a),
        ),
        lines: icon.querySelectorAll('line').length,
      };
    });
    assert.deepEqual(markup, {
      spinner: ['loading-spinner loading-spinner-small', 'status', 'Connecting "port"'],
      byDefault: true,
      icon: ['file-modal-close-icon', '0 0 24 24', 'none', 'currentColor', '2.5', 'round', 'true'],
      lines: 2,
    });
  });
});

describe('registerEdgeBackLayer', () => {
  async function setUpLayers() {
    await page.evaluate(async () => {
      const { registerEdgeBackLayer } = await import('/js/base/edge-back.js');
      document.body.insertAdjacentHTML(
        'beforeend',
        '<div id="content">content</div><div id="viewer" style="position:fixed">viewer</div>' +
          '<div id="browser" style="position:fixed">browser</div>',
      );
      window.__backs = [];
      window.__layers = {
        viewer: registerEdgeBackLayer({
          navigateBack: () => window.__backs.push('viewer'),
          foregroundSelectors: ['#viewer'],
          underlaySelectors: ['#content'],
        }),
        browser: registerEdgeBackLayer({
          navigateBack: () => window.__backs.push('browser'),
          foregroundSelectors: ['#browser'],
          underlaySelectors: ['#content', '#viewer'],
          guardZIndex: 1401,
        }),
      };
      window.__back = () => window.dispatchEvent(new MouseEvent('mouseup', { button: 3, bubbles: true }));
      window.__state = () => ({
        guard: document.querySelector('.edge-back-guard')?.style.zIndex ?? null,
        viewer: document.getElementById('viewer').style.zIndex,
        browser: document.getElementById('browser').style.zIndex,
        inert: ['content', 'viewer'].filter((id) => document.getElementById(id).inert),
      });
    });
  }

  const call = (script) => page.evaluate(script);

  it('sends the back action to the topmost active layer and stacks the guard with it', async () => {
    await setUpLayers();
    assert.deepEqual(await call(() => window.__state()), { guard: null, viewer: '', browser: '', inert: [] });
    await call(() => window.__layers.viewer.activate());
    assert.deepEqual(await call(() => window.__state()), { guard: '1001', viewer: '1000', browser: '', inert: ['content'] });
    await call(() => window.__layers.browser.activate());
    assert.deepEqual(await call(() => window.__state()), {
      guard: '1401',
      viewer: '1000',
      browser: '1400',
      inert: ['content', 'viewer'],
    });
    await call(() => window.__back());
    await call(() => window.__layers.browser.deactivate());
    await call(() => window.__back());
    assert.deepEqual(await call(() => window.__state()), { guard: '1001', viewer: '1000', browser: '', inert: ['content'] });
    await call(() => window.__layers.viewer.activate());
    await call(() => window.__layers.browser.activate());
    await call(() => window.__layers.viewer.activate());
    await call(() => window.__back());
    await call(() => window.__layers.viewer.unregister());
    await call(() => window.__layers.browser.unregister());
    await call(() => window.__back());
    assert.deepEqual(await call(() => window.__backs), ['browser', 'viewer', 'viewer']);
    assert.deepEqual(await call(() => window.__state()), { guard: null, viewer: '', browser: '', inert: [] });
  });

  it('takes a swipe from the left edge on a touch screen as the back action', async () => {
    await setUpLayers();
    const swipe = (distance) =>
      page.evaluate((distance) => {
        window.__layers.viewer.activate();
        const guard = document.querySelector('.edge-back-guard');
        const event = (type, x) =>
          new PointerEvent(type, { pointerId: 7, pointerType: 'touch', clientX: x, clientY: 200, bubbles: true });
        guard.dispatchEvent(event('pointerdown', 2));
        guard.dispatchEvent(event('pointermove', 2 + distance / 2));
        const during = document.getElementById('viewer').style.transform;
        guard.dispatchEvent(event('pointermove', 2 + distance));
        guard.dispatchEvent(event('pointerup', 2 + distance));
        return { during, after: document.getElementById('viewer').style.transform, backs: [...window.__backs] };
      }, distance);
    assert.deepEqual(await swipe(30), { during: 'translateX(15px)', after: '', backs: [] });
    assert.deepEqual(await swipe(160), { during: 'translateX(80px)', after: '', backs: ['viewer'] });
  });
});

describe('sideDockOutside', () => {
  it('claims events outside a shown side dock only', async () => {
    const results = await page.evaluate(async () => {
      await import('/js/base/side-dock.js');
      const outside = document.getElementById('before');
      const probe = (target) => window.sideDockOutside({ target });
      const none = probe(outside);
      document.body.insertAdjacentHTML('beforeend', '<aside class="side-dock"><button id="inside">x</button></aside>');
      const hidden = probe(outside);
      document.querySelector('.side-dock').classList.add('open');
      return { none, hidden, outside: probe(outside), inside: probe(document.getElementById('inside')) };
    });
    assert.deepEqual(results, { none: false, hidden: false, outside: true, inside: false });
  });
});

describe('start-up alert target', () => {
  async function openStartupAlert() {
    return page.evaluate(async () => {
      const { openStartupAlert } = await import('/js/base/alert-target.js');
      const opened = [];
      window.openNotificationSession = async (target) => opened.push(target.sessionId);
      await openStartupAlert();
      return opened;
    });
  }

  it('opens a kept target first, then the tab target once, and nothing without credentials', async () => {
    await page.evaluate(() => {
      localStorage.setItem('_ak', 'token');
      localStorage.setItem('_as', 'http://127.0.0.1:1');
      sessionStorage.setItem('cadra-notification-target', JSON.stringify({ sessionId: 'kept' }));
      window.__CADRA_NOTIFY__ = { sessionId: 'from-tab' };
    });
    await page.reload();
    await page.evaluate(() => (window.__CADRA_NOTIFY__ = { sessionId: 'from-tab' }));
    assert.deepEqual(await openStartupAlert(), ['kept']);
    assert.deepEqual(await openStartupAlert(), ['from-tab']);
    assert.equal(await page.evaluate(() => sessionStorage.getItem('cadra-notify-tab')), '1');
    assert.deepEqual(await openStartupAlert(), []);
    await page.evaluate(() => localStorage.clear());
  });

  it('leaves alerts to the mobile shells', async () => {
    await page.evaluate(() => {
      localStorage.setItem('_ak', 'token');
      localStorage.setItem('_as', 'http://127.0.0.1:1');
    });
    await page.reload();
    await page.evaluate(() => {
      document.documentElement.classList.add('native-mobile');
      window.__CADRA_NOTIFY__ = { sessionId: 'from-tab' };
    });
    assert.deepEqual(await openStartupAlert(), []);
    await page.evaluate(() => localStorage.clear());
  });
});

describe('host services', () => {
  /** A page in a fresh context with the fake desktop host installed. */
  async function hostPage(contextOptions = {}) {
    const context = await browser.newContext(contextOptions);
    const hosted = await context.newPage();
    await hosted.addInitScript(FAKE_HOST_SCRIPT);
    await hosted.goto(`${site.url}/blank.html`);
    return hosted;
  }

  const calls = (hosted) => hosted.evaluate(() => window.__fakeHostCalls.map(({ command, args }) => ({ command, args })));

  it('resetPreviewsOnce makes one reset per page and ignores its failure', async () => {
    const hosted = await hostPage();
    const settled = await hosted.evaluate(async () => {
      window.__fakeHostHandlers.preview_reset = () => Promise.reject('Preview state unavailable');
      const { resetPreviewsOnce } = await import('/js/base/previews-reset.js');
      const answers = await Promise.all([resetPreviewsOnce(), resetPreviewsOnce()]);
      return answers.map((answer) => answer === undefined);
    });
    assert.deepEqual(settled, [true, true]);
    assert.deepEqual(await calls(hosted), [{ command: 'preview_reset', args: {} }]);
    await hosted.context().close();
  });

  it('openExternalLink uses the opener, and passes on its error', async () => {
    const hosted = await hostPage();
    const outcome = await hosted.evaluate(async () => {
      const { openExternalLink } = await import('/js/base/external-link.js');
      window.__fakeHostHandlers['plugin:opener|open_url'] = ({ url }) =>
        url.includes('refuse') ? Promise.reject('Not allowed to open url ' + url) : null;
      await openExternalLink('https://example.com/a b');
      const failure = (address) => openExternalLink(address).then(() => null, (error) => String(error.message ?? error));
      return { refused: await failure('https://example.com/refuse'), script: await failure('javascript:alert(1)') };
    });
    assert.deepEqual(outcome, {
      refused: 'Not allowed to open url https://example.com/refuse',
      script: 'Not allowed to open url javascript:alert(1)',
    });
    assert.deepEqual(await calls(hosted), [
      { command: 'plugin:opener|open_url', args: { url: 'https://example.com/a%20b' } },
      { command: 'plugin:opener|open_url', args: { url: 'https://example.com/refuse' } },
    ]);
    await hosted.context().close();
  });

  it('openExternalLink opens the in-app browser of an Android shell with the surface colour', async () => {
    const hosted = await hostPage({ userAgent: 'Mozilla/5.0 (Linux; Android 14) CadraMobile/2' });
    await hosted.evaluate(async () => {
      window.__fakeHostHandlers['plugin:in-app-browser|open_chrome'] = () => null;
      const { openExternalLink } = await import('/js/base/external-link.js');
      await openExternalLink('https://example.com/');
    });
    assert.deepEqual(await calls(hosted), [
      {
        command: 'plugin:in-app-browser|open_chrome',
        args: { payload: { url: 'https://example.com/', toolbarColor: '#161b22' } },
      },
    ]);
    await hosted.context().close();
  });
});
