import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// The browser tests: Debian's chromium driven by playwright-core against the built front-end and
// the development back-end on loopback. Run them with tests/browser/run.sh (it builds the front-end
// with the loopback origins and gives the run a private network namespace when it can).
export default defineConfig({
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  test: {
    environment: "node",
    // bench/call_speed.sh runs the speed measurement instead of the tests.
    include: [process.env.VELMARA_CALL_SPEED ? "tests/browser/speed/**/*.speed.ts" : "tests/browser/specs/**/*.test.ts"],
    globalSetup: ["tests/browser/support/global-setup.ts"],
    // Files run side by side (each test makes its own workspace); one chromium serves them all.
    pool: "forks",
    maxWorkers: 2,
    testTimeout: 240_000,
    hookTimeout: 60_000,
    // expect.poll waits for a state the page reaches in its own time (a report sent, a call's state):
    // its 1 s default is too short for a loaded two-core machine, as shown()'s 10 s is not.
    expect: { poll: { timeout: 10_000 } },
  },
});
