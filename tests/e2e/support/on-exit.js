// Clean-up that must run however the test process ends: normally, or by the
// SIGTERM with which the test runner ends a file that overran its time (node
// would otherwise end at once without running 'exit' handlers).
const cleanups = [];

function runCleanups() {
  for (const cleanup of cleanups.splice(0)) {
    try {
      cleanup();
    } catch {
      // The rest still run.
    }
  }
}

process.once('exit', runCleanups);
for (const [signal, number] of [
  ['SIGTERM', 15],
  ['SIGINT', 2],
]) {
  process.once(signal, () => process.exit(128 + number));
}

/** Runs `cleanup` (synchronous) when the test process ends. */
export function onExit(cleanup) {
  cleanups.push(cleanup);
}
