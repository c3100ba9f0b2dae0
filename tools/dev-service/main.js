#!/usr/bin/env node
// Starts the development service and prints one JSON line when it is ready:
// {"ready": true, "address", "accountKey", "computers", ...}. It runs until
// interrupted.
//
//   node tools/dev-service/main.js [--port 8787] [--computers "devbox=Dev computer,laptop"]
//     [--target-host 127.0.0.1] [--frame-limit 1048576] [--offer-account] [--test-controls]
//     [--base-protocol]
//
// CADRA_DEV_ACCOUNT_KEY in the environment reuses an account key, so that a
// signed-in app keeps working across restarts.

import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { DEFAULT_FRAME_LIMIT, DEFAULT_PORT, startDevService } from './service.js';

const COMPUTER_NAME = /^[A-Za-z0-9._-]{1,64}$/;

/** @param {string} text "name=Display name,other" */
export function parseComputers(text) {
  const computers = String(text)
    .split(',')
    .map((part) => part.trim())
    .filter(Boolean)
    .map((part) => {
      const at = part.indexOf('=');
      const name = (at < 0 ? part : part.slice(0, at)).trim();
      const displayName = at < 0 ? name : part.slice(at + 1).trim() || name;
      if (!COMPUTER_NAME.test(name)) throw new Error(`Invalid computer name: ${name}`);
      return { name, displayName };
    });
  if (computers.length === 0) throw new Error('At least one computer is needed');
  if (new Set(computers.map((c) => c.name)).size !== computers.length) throw new Error('Computer names must differ');
  return computers;
}

function positiveInteger(text, flag, min) {
  const value = Number(text);
  if (!Number.isInteger(value) || value < min) throw new Error(`${flag} must be a whole number of at least ${min}`);
  return value;
}

async function main() {
  const { values } = parseArgs({
    options: {
      port: { type: 'string', default: String(DEFAULT_PORT) },
      computers: { type: 'string', default: 'devbox=Dev computer' },
      'target-host': { type: 'string', default: '127.0.0.1' },
      'frame-limit': { type: 'string', default: String(DEFAULT_FRAME_LIMIT) },
      'offer-account': { type: 'boolean', default: false },
      'test-controls': { type: 'boolean', default: false },
      'base-protocol': { type: 'boolean', default: false },
    },
  });
  const service = await startDevService({
    port: positiveInteger(values.port, '--port', 0),
    computers: parseComputers(values.computers),
    targetHost: values['target-host'],
    frameLimit: positiveInteger(values['frame-limit'], '--frame-limit', 1024),
    offerAccount: values['offer-account'],
    testControls: values['test-controls'],
    baseProtocol: values['base-protocol'],
    accountKey: process.env.CADRA_DEV_ACCOUNT_KEY || undefined,
  });
  const ready = {
    ready: true,
    address: service.address,
    accountKey: service.accountKey,
    computers: service.computers,
  };
  if (service.controlToken) ready.controlToken = service.controlToken;
  process.stdout.write(`${JSON.stringify(ready)}\n`);
  const stop = () => service.close().then(() => process.exit(0));
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === resolve(process.argv[1])) {
  main().catch((error) => {
    process.stderr.write(`dev-service: ${error.message}\n`);
    process.exit(1);
  });
}
