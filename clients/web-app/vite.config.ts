import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig } from "vitest/config";

// The page runs in Qt 6.4's WebEngine, which is Chromium 102: nothing newer may reach it.
const BROWSER_TARGET = "chrome102";

// Build settings: where the web API and the real-time service are. The shipped build uses the
// production names of the content policy; the local profile (scripts/run.sh) and the tests
// use loopback.
const API_ORIGIN = process.env.VELMARA_API_ORIGIN || "https://api.velmara.app";
const REALTIME_ORIGIN = process.env.VELMARA_REALTIME_ORIGIN || "wss://realtime.velmara.app";
const TEST_API_ORIGIN = "http://127.0.0.1:3000";
const TEST_REALTIME_ORIGIN = "ws://127.0.0.1:8000";
// Which adapter places calls ("telnyx-websocket" in the shipped build; the local profile picks the
// desktop's native core; "auto" takes the native core inside the desktop shell and the stub in a
// browser), and whether end-to-end tests may choose the adapter and swap the provider's SDK.
const TELEPHONY_MODE = process.env.VELMARA_TELEPHONY_MODE || "telnyx-websocket";
const E2E_BUILD = process.env.VELMARA_E2E === "1";

// The version the front-end logs and reports: the product's, from the top CMakeLists.txt (the
// desktop build passes it), and the commit it was built from.
function productVersion(): string {
  if (process.env.VELMARA_APP_VERSION) return process.env.VELMARA_APP_VERSION;
  const cmake = readFileSync(fileURLToPath(new URL("../../CMakeLists.txt", import.meta.url)), "utf8");
  return /project\(\s*velmara\s+VERSION\s+([0-9][0-9.]*)/.exec(cmake)?.[1] ?? "unknown";
}
function sourceCommit(): string {
  if (process.env.VELMARA_APP_COMMIT) return process.env.VELMARA_APP_COMMIT;
  try {
    const dir = fileURLToPath(new URL(".", import.meta.url));
    return execFileSync("git", ["rev-parse", "--short=12", "HEAD"], { cwd: dir, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }).trim() || "unknown";
  } catch {
    // A source tree without its history.
    return "unknown";
  }
}
// Whether the build can place calls in the webview (as src/phone/telephony/build-settings.ts says).
function webviewCalls(): boolean {
  return E2E_BUILD || !["qt-core", "native-ios", "stub"].includes(TELEPHONY_MODE);
}
const APP_VERSION = productVersion();
const APP_COMMIT = sourceCommit();

// The desktop program embeds the build output and serves it from its own origin, so every asset
// is referenced from the root ("/assets/...") and nothing is inlined as a data: URL (the content
// policy lists the script files by hash).
export default defineConfig(({ mode }) => ({
  base: "/",
  resolve: {
    alias: [
      // A build whose calls never run in the webview carries none of the webview's call code.
      ...(mode !== "test" && !webviewCalls()
        ? [{ find: /^@\/phone\/telephony\/webview-calls$/, replacement: fileURLToPath(new URL("./src/phone/telephony/no-webview-calls.ts", import.meta.url)) }]
        : []),
      // The router's package points every import at its development build (warnings for
      // developers, about 0.6 kB gzip more of the start's script); its production build is beside it.
      ...(mode !== "test"
        ? [{ find: /^react-router$/, replacement: fileURLToPath(new URL("./node_modules/react-router/dist/production/index.mjs", import.meta.url)) }]
        : []),
      { find: "@", replacement: fileURLToPath(new URL("./src", import.meta.url)) },
    ],
  },
  define: {
    __VELMARA_API_ORIGIN__: JSON.stringify(mode === "test" ? TEST_API_ORIGIN : API_ORIGIN),
    __VELMARA_REALTIME_ORIGIN__: JSON.stringify(mode === "test" ? TEST_REALTIME_ORIGIN : REALTIME_ORIGIN),
    __VELMARA_TELEPHONY_MODE__: JSON.stringify(mode === "test" ? "telnyx-websocket" : TELEPHONY_MODE),
    __VELMARA_E2E__: JSON.stringify(mode !== "test" && E2E_BUILD),
    __VELMARA_APP_VERSION__: JSON.stringify(APP_VERSION),
    __VELMARA_APP_COMMIT__: JSON.stringify(APP_COMMIT),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    sourcemap: false,
    target: BROWSER_TARGET,
    cssTarget: BROWSER_TARGET,
    chunkSizeWarningLimit: 2048,
    // The start loads only what the first screen needs; every other screen's code comes when it
    // is opened. One style sheet for all of them (applied before any screen shows), and no
    // preload lists: a screen's chunk names what it imports itself.
    cssCodeSplit: false,
    modulePreload: false,
    rollupOptions: {
      onwarn(warning, warn) {
        // React server-component markers in libraries mean nothing to a client-only bundle.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
  server: {
    host: "127.0.0.1",
    port: 5173,
    strictPort: true,
  },
  test: {
    // Most suites need no DOM: the few that do say so in their first line
    // (`// @vitest-environment jsdom`), so the others skip jsdom's set-up.
    environment: "node",
    include: ["src/**/*.test.{ts,tsx}", "../../infra/dev-backend/tests/**/*.test.ts"],
    restoreMocks: true,
    setupFiles: ["./src/test/setup.ts"],
    // Tests that render the whole application import and mount all of it; on a loaded machine
    // with every file running side by side that takes longer than the default 5 s.
    testTimeout: 20_000,
  },
}));
