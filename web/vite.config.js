import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const root = fileURLToPath(new URL('.', import.meta.url));

// Four pages, each with its own entry module; chunks get content-hashed names
// under assets/. Boot scripts, the media service worker and the page icons live
// in public/ and keep their names.
export default defineConfig({
  root,
  base: './',
  publicDir: resolve(root, 'public'),
  logLevel: 'warn',
  build: {
    // The native build gives each build folder a front-end output of its own.
    outDir: process.env.CADRA_DIST_DIR || resolve(root, '../dist'),
    emptyOutDir: true,
    target: 'es2022',
    // Minifying would shorten colours such as #ffffff to #fff, and pages read
    // the style variables' values back as the six-digit colours they send.
    cssMinify: false,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        index: resolve(root, 'index.html'),
        landing: resolve(root, 'landing.html'),
        setup: resolve(root, 'setup.html'),
        tabs: resolve(root, 'tabs.html'),
      },
    },
  },
  // The page's frame opener is a module worker.
  worker: { format: 'es' },
  server: { port: 5173, strictPort: true, host: '127.0.0.1' },
});
