// The engine's hardware acceleration policies as the whole-program benches
// run them: the engine's own switches in the environment pick one for every
// web view of a program (cadra leaves the choice to them when they are set),
// and without them cadra chooses by the display's GL renderer.

/** @type {Array<{name: string, env: Record<string, string>}>} */
export const POLICIES = [
  { name: "cadra's choice", env: {} },
  { name: 'always', env: { WEBKIT_FORCE_COMPOSITING_MODE: '1' } },
  { name: 'never', env: { WEBKIT_DISABLE_COMPOSITING_MODE: '1' } },
];

/** The benches set the switches per run; one left in their environment would apply to every run. */
export function refuseInheritedSwitches() {
  for (const name of ['WEBKIT_FORCE_COMPOSITING_MODE', 'WEBKIT_DISABLE_COMPOSITING_MODE']) {
    if (process.env[name] !== undefined) throw new Error(`unset ${name}: the bench runs every policy itself`);
  }
}
