// The real-time service in-process for Vitest: msw answers the WebSocket with the same protocol
// hub as the real server, on the same store as the in-process API.
import { type WebSocketHandler, ws } from "msw";
import type { Backend } from "../app";
import { WEBSOCKET_PATH, createRealtimeHub, type RealtimeHub } from "./server";
import { accessTokenCheck, subscriptionTokensOf } from "./service";

export function realtimeHandlers(backend: Backend, realtimeOrigin: string): { hub: RealtimeHub; handlers: WebSocketHandler[] } {
  const { store } = backend;
  const hub = createRealtimeHub({
    authenticate: accessTokenCheck(store),
    subscriptionTokens: subscriptionTokensOf(store),
    now: store.now,
    testMode: backend.testMode,
  });
  store.bus.subscribe(({ channel, data }) => hub.publish(channel, data));
  const link = ws.link(`${realtimeOrigin.replace(/\/+$/, "")}${WEBSOCKET_PATH}`);
  const handler = link.addEventListener("connection", ({ client }) => {
    hub.accept({
      listen(handlers) {
        client.addEventListener("message", (event) => {
          if (typeof event.data === "string") handlers.onText(event.data);
          else client.close(1003, "binary messages are not supported");
        });
        client.addEventListener("close", (event) => handlers.onClose(event.code, event.reason));
      },
      sendText: (text) => client.send(text),
      close: (code, reason) => client.close(code, reason),
      terminate: () => client.close(),
    });
  });
  return { hub, handlers: [handler] };
}
