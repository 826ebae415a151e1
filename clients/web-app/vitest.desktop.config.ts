import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// The front-end inside the real desktop program (Qt 6.4 WebEngine, Chromium 102), driven over the
// DevTools protocol of a test build. Run by tests/desktop/run.sh inside the headless desktop rig.
export default defineConfig({
  resolve: {
    alias: { "@": fileURLToPath(new URL("./src", import.meta.url)) },
  },
  test: {
    environment: "node",
    include: ["tests/desktop/**/*.test.ts"],
    globalSetup: ["tests/desktop/global-setup.ts"],
    // One program, one window: the files run one after another.
    fileParallelism: false,
    // Node 20's WebSocket client (the DevTools connection) is behind this switch.
    execArgv: ["--experimental-websocket"],
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
