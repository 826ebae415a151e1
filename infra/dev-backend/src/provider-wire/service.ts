// The provider wire double as a server beside the development back-end: the SDK's WebSocket on
// any path, the far-end page on /far-end (its socket on /far-end/socket), the call log on /calls,
// and the SDK's call-report upload answered on /call_report.
import { type IncomingMessage, type ServerResponse, createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { WebSocketConnection, handshakeProblem, rejectUpgrade } from "../realtime/websocket";
import type { RunningService, ServiceContext, ServiceDefinition } from "../service-definition";
import { seatOfWebRtcToken } from "../provisioning/lines";
import { farEndPage } from "./far-end-page";
import { WireDouble, type WireHandlers } from "./wire-double";

export interface ProviderWireOptions {
  acceptsLogin: ConstructorParameters<typeof WireDouble>[0]["acceptsLogin"];
}

export async function startProviderWire(
  host: string,
  port: number,
  options: ProviderWireOptions,
): Promise<RunningService & { double: WireDouble }> {
  const double = new WireDouble({ acceptsLogin: options.acceptsLogin, log: (line) => console.error(`[provider-wire] ${line}`) });
  const server = createServer((request: IncomingMessage, response: ServerResponse) => {
    const path = new URL(request.url ?? "/", "http://double").pathname;
    response.setHeader("access-control-allow-origin", "*");
    if (request.method === "GET" && path === "/far-end") {
      response.setHeader("content-type", "text/html; charset=utf-8");
      response.end(farEndPage());
    } else if (request.method === "GET" && path === "/calls") {
      response.setHeader("content-type", "application/json");
      response.end(JSON.stringify(double.callLog()));
    } else if (path === "/call_report") {
      request.resume();
      response.setHeader("content-type", "application/json");
      response.end("{}");
    } else {
      response.statusCode = 404;
      response.end();
    }
  });
  server.on("upgrade", (request, socket, head) => {
    const problem = handshakeProblem(request);
    if (problem) {
      rejectUpgrade(socket, 400, "Bad Request");
      return;
    }
    const path = new URL(request.url ?? "/", "http://double").pathname;
    const connection = WebSocketConnection.accept(request, socket, head);
    const peer = { send: (text: string) => connection.sendText(text), close: () => connection.close(1000, "") };
    const handlers: WireHandlers = path === "/far-end/socket" ? double.farEndConnected(peer) : double.sdkConnected(peer);
    connection.listen({ onText: handlers.onText, onClose: () => handlers.onClose() });
  });
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, host, () => resolve());
  });
  const address = server.address() as AddressInfo;
  return {
    name: "provider-wire",
    url: `ws://${host}:${address.port}`,
    double,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

// Logins the SDK may use: a WebRTC token the back-end issued and that has not expired.
export const providerWireService: ServiceDefinition = {
  name: "provider-wire",
  defaultPort: 0,
  start: (context: ServiceContext) =>
    startProviderWire(context.host, context.port, {
      acceptsLogin: ({ token }) => token !== null && seatOfWebRtcToken(context.store, token) !== null,
    }),
};
