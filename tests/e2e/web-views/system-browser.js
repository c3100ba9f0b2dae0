// A stand-in for the desktop's web browser: a profile whose default handler
// for http and https addresses writes each address it is given to a file,
// and the cache folder setting it started with to another.
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { sleep } from '../support/app.js';

/**
 * How long a window waits, after it gave the browser an address, before it
 * gives it another that no key or button of the user asked for.
 */
export const HAND_OFF_INTERVAL_MS = 5000;

/**
 * A fresh home for `App.start({ home })`, the addresses its browser was given
 * and, for each start of the browser, its XDG_CACHE_HOME ("(unset)" when it
 * had none); `quiet` waits until the browser was given nothing for the
 * hand-off interval.
 */
export function profileWithRecordingBrowser() {
  const home = mkdtempSync(join(tmpdir(), 'cadra-e2e-'));
  const log = join(home, 'opened.txt');
  const cacheLog = join(home, 'cache-settings.txt');
  writeFileSync(log, '');
  writeFileSync(cacheLog, '');
  const recorder = join(home, 'record-url');
  writeFileSync(
    recorder,
    `#!/bin/sh\nprintf '%s\\n' "\${XDG_CACHE_HOME-(unset)}" >> '${cacheLog}'\nprintf '%s\\n' "$1" >> '${log}'\n`,
  );
  chmodSync(recorder, 0o755);
  mkdirSync(join(home, 'data/applications'), { recursive: true });
  writeFileSync(
    join(home, 'data/applications/recording-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Recording browser\nExec=${recorder} %u\n` +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n',
  );
  mkdirSync(join(home, 'config'), { recursive: true });
  writeFileSync(
    join(home, 'config/mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=recording-browser.desktop\nx-scheme-handler/https=recording-browser.desktop\n',
  );
  return {
    home,
    opened: () => readFileSync(log, 'utf8').split('\n').filter(Boolean),
    cacheSettings: () => readFileSync(cacheLog, 'utf8').split('\n').filter(Boolean),
    quiet: () => sleep(Math.max(0, statSync(log).mtimeMs + HAND_OFF_INTERVAL_MS - Date.now())),
  };
}
