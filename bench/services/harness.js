// Shared set-up of the service benchmarks: the development service, the page
// modules served from web/ (as the browser tests serve them), and a
// signed-in Chromium page.
import { startDevService } from '../../tools/dev-service/service.js';
import { launchBrowser } from '../../web/test/support/browser.js';
import { serveSource, signInPage } from '../../web/test/browser/services/fixtures.js';

/**
 * @param {import('../../tools/dev-service/service.js').DevServiceOptions} [options]
 */
export async function startBench(options = {}) {
  const site = await serveSource();
  const service = await startDevService({ port: 0, ...options });
  const browser = await launchBrowser();
  const page = await browser.newPage();
  await page.goto(`${site.url}/blank.html`);
  await signInPage(page, service);
  return {
    service,
    page,
    async close() {
      await browser.close();
      await service.close();
      await site.close();
    },
  };
}

/** @param {number} bytesPerSecond */
export function mibPerSecond(bytesPerSecond) {
  return (bytesPerSecond / (1024 * 1024)).toFixed(1);
}
