// The built landing and app pages against the development service: signing
// in, the computers and the computer on screen, the preview button's hook,
// alerts handed to a tab, and signing out.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { startDevService } from '../../../../tools/dev-service/service.js';
import { distDir, launchBrowser, serveStatic } from '../../support/browser.js';

let browser;
let site;
let service;

before(async () => {
  site = await serveStatic(process.env.CADRA_DIST_DIR || distDir);
  service = await startDevService({
    port: 0,
    offerAccount: true,
    accountOrigins: [site.url],
    computers: [
      { name: 'devbox', displayName: 'Dev computer' },
      { name: 'laptop', displayName: 'Laptop <b>' },
    ],
  });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await service?.close();
  await site?.close();
});

/** A new browser context (empty storage) with a page that records page errors. */
async function freshPage() {
  const context = await browser.newContext();
  const page = await context.newPage();
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(error.message));
  return page;
}

async function signIn(page) {
  await page.goto(`${site.url}/landing.html?server=${encodeURIComponent(service.address)}`);
  await page.waitForFunction(() => document.getElementById('account-key').value !== '');
  await page.click('#sign-in-button');
  await page.waitForURL(/index\.html/);
  await page.waitForSelector('.device-card');
}

const cards = (page) =>
  page.$$eval('.device-card', (list) => list.map((card) => card.innerText.replace(/\s+/g, ' ').trim()));

describe('landing page', () => {
  it('is where a visitor without credentials goes, with the development key filled in', async () => {
    const page = await freshPage();
    await page.goto(`${site.url}/index.html`);
    await page.waitForURL(/landing\.html/);
    await page.goto(`${site.url}/landing.html?server=${encodeURIComponent(service.address)}`);
    await page.waitForFunction(() => document.getElementById('account-key').value !== '');
    assert.equal(await page.inputValue('#service-address'), service.address);
    assert.equal(await page.inputValue('#account-key'), service.accountKey);
    assert.match(await page.textContent('#landing-note'), /development service/);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('explains a key that is malformed or not accepted', async () => {
    const page = await freshPage();
    await page.goto(`${site.url}/landing.html?server=${encodeURIComponent(service.address)}`);
    await page.waitForFunction(() => document.getElementById('account-key').value !== '');
    await page.fill('#account-key', 'short');
    await page.click('#sign-in-button');
    assert.equal(await page.textContent('#sign-in-error'), 'Enter the account key as the service printed it (43 characters).');
    await page.fill('#account-key', 'A'.repeat(43));
    await page.click('#sign-in-button');
    await page.waitForSelector('#sign-in-error:not([hidden])');
    await page.waitForFunction(() => !document.getElementById('sign-in-button').disabled);
    assert.equal(await page.textContent('#sign-in-error'), 'The account key was not accepted.');
    assert.equal(await page.evaluate(() => localStorage.getItem('_ak')), null);
    await page.context().close();
  });
});

describe('app page', () => {
  it('lists the computers by display name, with their state as the relay reports it', async () => {
    await service.setComputerOnline('laptop', false);
    const page = await freshPage();
    await signIn(page);
    assert.deepEqual(await cards(page), ['Dev computer devbox Online', 'Laptop <b> laptop Offline']);
    assert.deepEqual(await page.evaluate(() => window.__deviceDisplayNames), {
      devbox: 'Dev computer',
      laptop: 'Laptop <b>',
    });
    await service.setComputerOnline('laptop', true);
    await page.waitForFunction(() => document.querySelectorAll('.device-state.online').length === 2);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('shows the computer on screen and hands it to the preview panel when that exists', async () => {
    const page = await freshPage();
    await signIn(page);
    assert.equal(await page.isDisabled('#preview-button'), true);
    await page.click('.device-card[data-device="laptop"]');
    assert.equal(await page.innerText('#breadcrumb'), 'Computers\n/\nLaptop <b>');
    assert.equal(await page.isDisabled('#preview-button'), false);
    assert.equal(await page.textContent('#preview-button'), 'Remote preview');
    // The app page's own preview panel opens for the computer on screen.
    await page.click('#preview-button');
    await page.waitForSelector('#previewOverlay.open[data-device="laptop"]');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => !document.querySelector('#previewOverlay.open'));
    // The panel is looked up at click time, so a later one takes over.
    await page.evaluate(() => {
      window.openPreviewPanel = (device) => (window.__previewFor = device);
    });
    await page.click('#preview-button');
    assert.equal(await page.evaluate(() => window.__previewFor), 'laptop');
    await page.reload();
    await page.waitForSelector('.device-view');
    assert.equal(await page.evaluate(() => JSON.parse(sessionStorage.getItem('cadra-nav')).device), 'laptop');
    await page.click('[data-nav="home"]');
    await page.waitForSelector('.device-card');
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  it('opens the alert a tab was given once, and not again on reload', async () => {
    const page = await freshPage();
    await signIn(page);
    const tab = await page.context().newPage();
    await tab.addInitScript(() => {
      window.__CADRA_NOTIFY__ = { device: 'laptop', projectHash: '-home-me-app', projectName: 'app', sessionId: 'codex:42' };
    });
    await tab.goto(`${site.url}/index.html`);
    await tab.waitForSelector('.device-view');
    const nav = await tab.evaluate(() => JSON.parse(sessionStorage.getItem('cadra-nav')));
    assert.deepEqual(
      { device: nav.device, project: nav.project, session: nav.session, runtime: nav.runtime },
      { device: 'laptop', project: { hash: '-home-me-app', name: 'app' }, session: null, runtime: 'codex' },
    );
    await tab.click('[data-nav="home"]');
    await tab.reload();
    await tab.waitForSelector('.device-card');
    assert.equal(await tab.evaluate(() => sessionStorage.getItem('cadra-notify-tab')), '1');
    await page.context().close();
  });

  it('signs out to the landing page and forgets the credentials', async () => {
    const page = await freshPage();
    await signIn(page);
    await page.click('#sign-out-button');
    await page.waitForURL(/landing\.html/);
    const stored = await page.evaluate(() => [localStorage.getItem('_ak'), localStorage.getItem('_as')]);
    assert.deepEqual(stored, [null, null]);
    await page.goto(`${site.url}/index.html`);
    await page.waitForURL(/landing\.html/);
    await page.context().close();
  });
});
