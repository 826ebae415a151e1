// The development back-end as a real server on loopback:
//   tsx infra/dev-backend/src/server.ts [--port 3000] [--realtime-port 8000] [--test-mode]
//                                       [--app <built front-end folder> --app-port <port>]
//                                       [--data-file <file>]
// With --data-file the data (sessions included) is kept in that file and read again at the next
// start, so a restart behaves like a real service's; without it the data lives in memory only.
// Port 0 picks a free port. When everything listens, one JSON line goes to standard output:
//   {"event":"listening","api":"http://127.0.0.1:3000","services":{"realtime":"ws://…"},"app":…}
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { resolve } from "node:path";
import { createBackend } from "./app";
import { sendResponse, toRequest } from "./node-adapter";
import type { RunningService } from "./service-definition";
import { services } from "./services";
import { DEMO_PASSWORD } from "./store/seed";
import { Store } from "./store/store";
import { StoreFile } from "./store/store-file";
import { staticAppHandler } from "./static-app";

const HOST = "127.0.0.1";

function option(args: string[], name: string): string | undefined {
  const index = args.indexOf(`--${name}`);
  return index >= 0 ? args[index + 1] : undefined;
}

function port(value: string | undefined, fallback: number): number {
  const n = value === undefined ? fallback : Number(value);
  if (!Number.isInteger(n) || n < 0 || n > 65535) throw new Error(`invalid port ${value}`);
  return n;
}

function listen(handler: (request: Request) => Promise<Response>, wanted: number): Promise<Server> {
  return new Promise((resolvePromise, reject) => {
    const server = createServer((incoming, outgoing) => {
      const origin = `http://${incoming.headers.host ?? HOST}`;
      toRequest(incoming, origin)
        .then(handler)
        .then((response) => sendResponse(response, outgoing))
        .catch((error: unknown) => {
          console.error("[dev-backend] request failed", error);
          if (!outgoing.headersSent) outgoing.writeHead(500);
          outgoing.end();
        });
    });
    server.once("error", reject);
    server.listen(wanted, HOST, () => resolvePromise(server));
  });
}

function urlOf(server: Server, scheme = "http"): string {
  return `${scheme}://${HOST}:${(server.address() as AddressInfo).port}`;
}

async function main(): Promise<void> {
  const args = process.argv.slice(2);
  const testMode = args.includes("--test-mode");
  const store = new Store();
  const dataFile = option(args, "data-file");
  const file = dataFile ? new StoreFile(resolve(dataFile), store) : null;
  const restored = file?.load() ?? false;
  const backend = createBackend({ testMode, store, seed: !restored });
  if (file && !restored) file.saveNow();
  const handle = file
    ? async (request: Request) => {
        const response = await backend.handle(request);
        if (!["GET", "HEAD", "OPTIONS"].includes(request.method)) file.scheduleSave();
        return response;
      }
    : backend.handle;
  const api = await listen(handle, port(option(args, "port"), 3000));

  const running: RunningService[] = [];
  for (const service of services) {
    running.push(
      await service.start({
        store: backend.store,
        host: HOST,
        port: port(option(args, `${service.name}-port`), service.defaultPort),
        testMode,
      }),
    );
  }

  let app: Server | undefined;
  const appFolder = option(args, "app");
  if (appFolder) app = await listen(staticAppHandler(appFolder), port(option(args, "app-port"), 0));

  const ready = {
    event: "listening",
    api: urlOf(api),
    services: Object.fromEntries(running.map((s) => [s.name, s.url])),
    app: app ? urlOf(app) : null,
    testMode,
  };
  process.stdout.write(`${JSON.stringify(ready)}\n`);
  if (!testMode) {
    console.error(`[dev-backend] demo sign-in: owner@demo.velmara.test, supervisor@demo.velmara.test or ` +
      `agent@demo.velmara.test with the password ${DEMO_PASSWORD}`);
  }

  const stop = () => {
    file?.saveNow();
    api.closeAllConnections();
    api.close();
    app?.closeAllConnections();
    app?.close();
    Promise.allSettled(running.map((s) => s.close())).finally(() => process.exit(0));
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

main().catch((error: unknown) => {
  console.error("[dev-backend] could not start:", error instanceof Error ? error.message : error);
  process.exit(1);
});
