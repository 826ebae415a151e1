import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// Calls in the real desktop program in the native-core mode, against kamailio and baresip in the
// call rig. Run by tests/desktop-calls/run.sh (root: the rig's network namespaces).
export default defineConfig({
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  test: {
    environment: "node",
    // bench/call_speed.sh runs the speed measurement instead of the tests.
    include: [process.env.VELMARA_CALL_SPEED ? "tests/desktop-calls/**/*.speed.ts" : "tests/desktop-calls/**/*.test.ts"],
    globalSetup: ["tests/desktop/global-setup.ts"],
    fileParallelism: false,
    execArgv: ["--experimental-websocket"],
    testTimeout: 180_000,
    hookTimeout: 120_000,
  },
});
