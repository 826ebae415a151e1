// The development real-time server: the publish/subscribe service the front-end reaches at
// /connection/websocket, speaking the JSON client protocol of the `centrifuge` library (see
// protocol.ts and README.md). In test mode it also serves controls under /__test/realtime/.
import { randomUUID } from "node:crypto";
import { createServer, type IncomingMessage, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import type { Duplex } from "node:stream";
import { channelAccess, type RealtimeIdentity } from "./channels";
import { FaultTable, parseFault, type FaultCommand, type FaultEffect, type RealtimeFault } from "./faults";
import {
  Disconnect,
  PING,
  errorReply,
  errors,
  parseCommand,
  publicationPush,
  reply,
  type CommandMethod,
  type DisconnectAdvice,
  type ProtocolError,
} from "./protocol";
import type { SubscriptionTokens } from "./subscription-tokens";
import { WebSocketConnection, handshakeProblem, rejectUpgrade, type WebSocketHandlers } from "./websocket";

export const WEBSOCKET_PATH = "/connection/websocket";
const CONTROL_PREFIX = "/__test/realtime/";
const MAX_CONTROL_BODY = 256 * 1024;

/** What the HTTP side says about a connection token (the user's access token). */
export type ConnectionCheck =
  | { ok: true; identity: RealtimeIdentity; expiresAt?: number }
  | { ok: false; reason: "invalid" | "expired" };

/** One client connection's text transport: the WebSocket server here, or msw's in-process socket. */
export interface ProtocolSocket {
  listen(handlers: WebSocketHandlers): void;
  sendText(text: string): void;
  /** Closes with a code and reason (the client follows its advice). */
  close(code: number, reason: string): void;
  /** Cuts the connection off, as a lost network would. */
  terminate(): void;
}

export interface RealtimeHubOptions {
  authenticate(accessToken: string): ConnectionCheck;
  subscriptionTokens: SubscriptionTokens;
  /** Serves the test controls and exposes them as `testControls`. */
  testMode?: boolean;
  pingIntervalSeconds?: number;
  pongTimeoutMs?: number;
  /** A connection that has not sent its connect command by then is closed as stale. */
  connectTimeoutMs?: number;
  now?: () => number;
  log?: (line: string) => void;
}

export interface RealtimeServerOptions extends RealtimeHubOptions {
  /** Loopback by default; the server is for development only. */
  host?: string;
  /** 8000 by default; 0 picks a free port. */
  port?: number;
}

export interface RealtimeConnectionInfo {
  client: string;
  userId: string;
  channels: string[];
}

export interface RealtimeTestControls {
  publish(channel: string, data: unknown): number;
  /** Ends the matching connections: cut off (as a lost network) or closed with a code. */
  dropConnections(filter?: { userId?: string }, close?: DisconnectAdvice): number;
  injectFault(fault: RealtimeFault): void;
  clearFaults(): void;
  connections(): RealtimeConnectionInfo[];
}

export interface RealtimeServer {
  readonly port: number;
  /** The WebSocket address clients connect to. */
  readonly url: string;
  /** Sends a publication to every connection subscribed to the channel; returns how many. */
  publish(channel: string, data: unknown): number;
  /** Present only in test mode. */
  readonly testControls: RealtimeTestControls | null;
  close(): Promise<void>;
}

interface Context {
  options: Required<Pick<RealtimeHubOptions, "pingIntervalSeconds" | "pongTimeoutMs" | "connectTimeoutMs">> &
    RealtimeHubOptions;
  now: () => number;
  log: (line: string) => void;
  faults: FaultTable;
  sessions: Set<ClientSession>;
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function ttlSeconds(expiresAt: number, now: number): number {
  return Math.max(1, Math.ceil((expiresAt - now) / 1000));
}

/** One client connection and its protocol state. */
class ClientSession {
  readonly client = randomUUID();
  identity: RealtimeIdentity | null = null;
  readonly channels = new Map<string, { expiresAt: number | null }>();
  private connected = false;
  private ended = false;
  private expiresAt: number | null = null;
  private queue: Promise<void> = Promise.resolve();
  private connectTimer: NodeJS.Timeout | null;
  private pingTimer: NodeJS.Timeout | null = null;
  private pongTimer: NodeJS.Timeout | null = null;
  private expiryTimer: NodeJS.Timeout | null = null;

  constructor(
    private readonly ws: ProtocolSocket,
    private readonly ctx: Context,
  ) {
    this.connectTimer = setTimeout(() => this.disconnect(Disconnect.stale), ctx.options.connectTimeoutMs);
    ws.listen({
      onText: (text) => this.receive(text),
      onClose: () => this.end(),
    });
  }

  get userId(): string | null {
    return this.identity?.userId ?? null;
  }

  sendPublication(channel: string, data: unknown): boolean {
    if (!this.connected || this.ended || !this.channels.has(channel)) return false;
    this.ws.sendText(publicationPush(channel, data));
    return true;
  }

  disconnect(advice: DisconnectAdvice): void {
    if (this.ended) return;
    this.ctx.log(`[realtime] disconnect client=${this.client} code=${advice.code} reason=${advice.reason}`);
    this.ws.close(advice.code, advice.reason);
    this.end();
  }

  terminate(): void {
    this.ws.terminate();
    this.end();
  }

  private end(): void {
    if (this.ended) return;
    this.ended = true;
    for (const timer of [this.connectTimer, this.pingTimer, this.pongTimer, this.expiryTimer]) {
      if (timer) clearTimeout(timer);
    }
    this.ctx.sessions.delete(this);
  }

  private receive(text: string): void {
    // Commands are answered in the order they came, also when a fault delays one.
    for (const line of text.split("\n")) {
      if (line.trim() === "") continue;
      this.queue = this.queue.then(() => this.handleLine(line)).catch((error: unknown) => {
        this.ctx.log(`[realtime] command failed client=${this.client}: ${String(error)}`);
        this.disconnect(Disconnect.serverError);
      });
    }
  }

  private async handleLine(line: string): Promise<void> {
    if (this.ended) return;
    const command = parseCommand(line);
    if (!command) {
      this.disconnect(Disconnect.badRequest);
      return;
    }
    if ("ping" in command) {
      this.pongReceived();
      return;
    }
    if (command.method !== "connect" && !this.connected) {
      this.disconnect(Disconnect.badRequest);
      return;
    }
    switch (command.method) {
      case "connect":
        return this.connect(command.id, command.body);
      case "subscribe":
        return this.subscribe(command.id, command.body);
      case "unsubscribe":
        return this.unsubscribe(command.id, command.body);
      case "refresh":
        return this.refresh(command.id, command.body);
      case "sub_refresh":
        return this.subRefresh(command.id, command.body);
      case "send":
        return;
      case "publish":
        return this.answerError(command.id, errors.permissionDenied);
      case "rpc":
        return this.answerError(command.id, errors.methodNotFound);
      default:
        return this.answerError(command.id, errors.notAvailable);
    }
  }

  /** Applies an armed fault; true when it answered the command (or ended the connection). */
  private async applyFault(id: number, command: FaultCommand, userId: string | null, channel: string | null): Promise<boolean> {
    const fault: FaultEffect | null = this.ctx.faults.take(command, userId, channel);
    if (!fault) return false;
    if (fault.delayMs) await sleep(fault.delayMs);
    if (this.ended) return true;
    if (fault.drop) {
      this.terminate();
      return true;
    }
    if (fault.disconnect) {
      this.disconnect(fault.disconnect);
      return true;
    }
    if (fault.error) {
      this.answerError(id, fault.error);
      return true;
    }
    return false;
  }

  private answer(id: number, method: CommandMethod, result: Record<string, unknown>): void {
    if (!this.ended) this.ws.sendText(reply(id, method, result));
  }

  private answerError(id: number, error: ProtocolError): void {
    if (!this.ended) this.ws.sendText(errorReply(id, error));
  }

  private async connect(id: number, body: Record<string, unknown>): Promise<void> {
    if (this.connected) {
      this.disconnect(Disconnect.badRequest);
      return;
    }
    const token = typeof body.token === "string" ? body.token : "";
    const check = this.ctx.options.authenticate(token);
    const faultUser = check.ok ? check.identity.userId : null;
    if (await this.applyFault(id, "connect", faultUser, null)) return;
    if (!check.ok) {
      if (check.reason === "expired") this.answerError(id, errors.tokenExpired);
      else this.disconnect(Disconnect.invalidToken);
      return;
    }
    if (this.connectTimer) clearTimeout(this.connectTimer);
    this.connectTimer = null;
    this.identity = check.identity;
    this.connected = true;
    this.ctx.log(`[realtime] connect client=${this.client} user=${check.identity.userId}`);
    const result: Record<string, unknown> = {
      client: this.client,
      version: "velmara-dev",
      ping: this.ctx.options.pingIntervalSeconds,
      pong: true,
    };
    Object.assign(result, this.armExpiry(check.expiresAt));
    this.answer(id, "connect", result);
    this.schedulePing();
  }

  private armExpiry(expiresAt: number | undefined): Record<string, unknown> {
    if (this.expiryTimer) clearTimeout(this.expiryTimer);
    this.expiryTimer = null;
    this.expiresAt = expiresAt ?? null;
    if (expiresAt === undefined) return {};
    const ttl = ttlSeconds(expiresAt, this.ctx.now());
    // The client refreshes on its own when the ttl runs out; one that did not is expired.
    this.expiryTimer = setTimeout(() => this.disconnect(Disconnect.expired), ttl * 1000 + this.ctx.options.pongTimeoutMs);
    return { expires: true, ttl };
  }

  private schedulePing(): void {
    this.pingTimer = setTimeout(() => {
      if (this.ended) return;
      this.ws.sendText(PING);
      this.pongTimer = setTimeout(() => this.disconnect(Disconnect.noPong), this.ctx.options.pongTimeoutMs);
    }, this.ctx.options.pingIntervalSeconds * 1000);
  }

  private pongReceived(): void {
    if (!this.connected || !this.pongTimer) return;
    clearTimeout(this.pongTimer);
    this.pongTimer = null;
    this.schedulePing();
  }

  private async subscribe(id: number, body: Record<string, unknown>): Promise<void> {
    const channel = typeof body.channel === "string" ? body.channel : "";
    if (channel === "") {
      this.answerError(id, errors.badRequest);
      return;
    }
    const identity = this.identity!;
    if (await this.applyFault(id, "subscribe", identity.userId, channel)) return;
    const access = channelAccess(identity, channel);
    if (access !== "allowed") {
      this.answerError(id, access === "unknown" ? errors.unknownChannel : errors.permissionDenied);
      return;
    }
    if (this.channels.has(channel)) {
      this.answerError(id, errors.alreadySubscribed);
      return;
    }
    const token = typeof body.token === "string" ? body.token : "";
    const check = this.ctx.options.subscriptionTokens.check(token, identity.userId, channel);
    if (!check.ok) {
      this.answerError(id, check.reason === "expired" ? errors.tokenExpired : errors.permissionDenied);
      return;
    }
    this.channels.set(channel, { expiresAt: check.expiresAt });
    this.ctx.log(`[realtime] subscribe client=${this.client} channel=${channel}`);
    this.answer(id, "subscribe", { expires: true, ttl: ttlSeconds(check.expiresAt, this.ctx.now()) });
  }

  private unsubscribe(id: number, body: Record<string, unknown>): void {
    const channel = typeof body.channel === "string" ? body.channel : "";
    this.channels.delete(channel);
    this.answer(id, "unsubscribe", {});
  }

  private async refresh(id: number, body: Record<string, unknown>): Promise<void> {
    const token = typeof body.token === "string" ? body.token : "";
    const check = this.ctx.options.authenticate(token);
    if (await this.applyFault(id, "refresh", this.userId, null)) return;
    if (!check.ok) {
      if (check.reason === "expired") this.answerError(id, errors.tokenExpired);
      else this.disconnect(Disconnect.invalidToken);
      return;
    }
    if (check.identity.userId !== this.userId || check.identity.tenantId !== this.identity?.tenantId) {
      // A token of someone else cannot take over this connection.
      this.disconnect(Disconnect.invalidToken);
      return;
    }
    const result: Record<string, unknown> = { client: this.client, version: "velmara-dev" };
    Object.assign(result, this.armExpiry(check.expiresAt));
    if (this.expiresAt === null) result.expires = false;
    this.answer(id, "refresh", result);
  }

  private async subRefresh(id: number, body: Record<string, unknown>): Promise<void> {
    const channel = typeof body.channel === "string" ? body.channel : "";
    const token = typeof body.token === "string" ? body.token : "";
    if (await this.applyFault(id, "sub_refresh", this.userId, channel)) return;
    const subscription = this.channels.get(channel);
    if (!subscription) {
      this.answerError(id, errors.permissionDenied);
      return;
    }
    const check = this.ctx.options.subscriptionTokens.check(token, this.userId!, channel);
    if (!check.ok) {
      this.answerError(id, check.reason === "expired" ? errors.tokenExpired : errors.permissionDenied);
      return;
    }
    subscription.expiresAt = check.expiresAt;
    this.answer(id, "sub_refresh", { expires: true, ttl: ttlSeconds(check.expiresAt, this.ctx.now()) });
  }
}

function sendJson(response: ServerResponse, status: number, body: unknown): void {
  const text = JSON.stringify(body);
  response.writeHead(status, { "content-type": "application/json", "content-length": Buffer.byteLength(text) });
  response.end(text);
}

function readJson(request: IncomingMessage): Promise<unknown> {
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    let size = 0;
    request.on("data", (chunk: Buffer) => {
      size += chunk.length;
      if (size > MAX_CONTROL_BODY) {
        reject(new Error("body too large"));
        request.destroy();
        return;
      }
      chunks.push(chunk);
    });
    request.on("end", () => {
      const text = Buffer.concat(chunks).toString("utf8");
      try {
        resolve(text.trim() === "" ? {} : JSON.parse(text));
      } catch {
        reject(new Error("body is not JSON"));
      }
    });
    request.on("error", reject);
  });
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Answers one test-control request (already known to be under the control prefix). */
async function serveControl(controls: RealtimeTestControls, request: IncomingMessage, response: ServerResponse): Promise<void> {
  const path = (request.url ?? "").split("?")[0]!.slice(CONTROL_PREFIX.length);
  const route = `${request.method ?? ""} ${path}`;
  let body: unknown = {};
  if (request.method === "POST") {
    try {
      body = await readJson(request);
    } catch (error) {
      sendJson(response, 400, { error: "invalid_body", message: (error as Error).message });
      return;
    }
  }
  const record = isRecord(body) ? body : {};
  switch (route) {
    case "POST publish": {
      if (typeof record.channel !== "string" || !("data" in record)) {
        sendJson(response, 400, { error: "invalid_body", message: "expected {channel, data}" });
        return;
      }
      sendJson(response, 200, { delivered: controls.publish(record.channel, record.data) });
      return;
    }
    case "POST drop": {
      const userId = typeof record.userId === "string" ? record.userId : undefined;
      let close: DisconnectAdvice | undefined;
      if (typeof record.code === "number") {
        close = { code: record.code, reason: typeof record.reason === "string" ? record.reason : "" };
      }
      sendJson(response, 200, { dropped: controls.dropConnections({ userId }, close) });
      return;
    }
    case "POST faults": {
      const fault = parseFault(body);
      if (typeof fault === "string") {
        sendJson(response, 400, { error: "invalid_body", message: fault });
        return;
      }
      controls.injectFault(fault);
      sendJson(response, 200, { armed: true });
      return;
    }
    case "DELETE faults":
      controls.clearFaults();
      sendJson(response, 200, { cleared: true });
      return;
    case "GET connections":
      sendJson(response, 200, { connections: controls.connections() });
      return;
    default:
      sendJson(response, 404, { error: "not_found" });
  }
}

/** The protocol and its sessions, apart from how connections arrive. */
export interface RealtimeHub {
  accept(socket: ProtocolSocket): void;
  publish(channel: string, data: unknown): number;
  /** Present only in test mode. */
  readonly testControls: RealtimeTestControls | null;
  /** Closes every connection with "shutdown". */
  shutdown(): void;
}

export function createRealtimeHub(options: RealtimeHubOptions): RealtimeHub {
  const ctx: Context = {
    options: {
      pingIntervalSeconds: 25,
      pongTimeoutMs: 8000,
      connectTimeoutMs: 10_000,
      ...options,
    },
    now: options.now ?? Date.now,
    log: options.log ?? (() => {}),
    faults: new FaultTable(),
    sessions: new Set(),
  };

  function publish(channel: string, data: unknown): number {
    let delivered = 0;
    for (const session of ctx.sessions) if (session.sendPublication(channel, data)) delivered += 1;
    return delivered;
  }

  const testControls: RealtimeTestControls | null = options.testMode
    ? {
        publish,
        dropConnections(filter = {}, close) {
          let dropped = 0;
          for (const session of [...ctx.sessions]) {
            if (filter.userId !== undefined && session.userId !== filter.userId) continue;
            if (close) session.disconnect(close);
            else session.terminate();
            dropped += 1;
          }
          return dropped;
        },
        injectFault: (fault) => ctx.faults.arm(fault),
        clearFaults: () => ctx.faults.clear(),
        connections: () =>
          [...ctx.sessions]
            .filter((session) => session.userId !== null)
            .map((session) => ({ client: session.client, userId: session.userId!, channels: [...session.channels.keys()] })),
      }
    : null;

  return {
    accept: (socket) => void ctx.sessions.add(new ClientSession(socket, ctx)),
    publish,
    testControls,
    shutdown() {
      for (const session of [...ctx.sessions]) session.disconnect(Disconnect.shutdown);
    },
  };
}

export async function startRealtimeServer(options: RealtimeServerOptions): Promise<RealtimeServer> {
  const hub = createRealtimeHub(options);
  const log = options.log ?? (() => {});
  const testControls = hub.testControls;

  const server = createServer((request, response) => {
    const path = (request.url ?? "").split("?")[0]!;
    if (testControls && path.startsWith(CONTROL_PREFIX)) {
      void serveControl(testControls, request, response);
      return;
    }
    sendJson(response, 404, { error: "not_found" });
  });

  server.on("upgrade", (request: IncomingMessage, socket: Duplex, head: Buffer) => {
    socket.on("error", () => socket.destroy());
    const path = (request.url ?? "").split("?")[0];
    if (path !== WEBSOCKET_PATH) {
      rejectUpgrade(socket, 404, "Not Found");
      return;
    }
    if (handshakeProblem(request) !== null) {
      rejectUpgrade(socket, 400, "Bad Request");
      return;
    }
    // Only the JSON format is spoken: a client asking for a subprotocol (protobuf) is refused.
    if (request.headers["sec-websocket-protocol"] !== undefined) {
      rejectUpgrade(socket, 400, "Bad Request");
      return;
    }
    hub.accept(WebSocketConnection.accept(request, socket, head));
  });

  const host = options.host ?? "127.0.0.1";
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(options.port ?? 8000, host, () => {
      server.off("error", reject);
      resolve();
    });
  });
  const port = (server.address() as AddressInfo).port;
  log(`[realtime] listening on ws://${host}:${port}${WEBSOCKET_PATH}${options.testMode ? " (test mode)" : ""}`);

  return {
    port,
    url: `ws://${host}:${port}${WEBSOCKET_PATH}`,
    publish: hub.publish,
    testControls,
    close: () =>
      new Promise<void>((resolve) => {
        hub.shutdown();
        server.close(() => resolve());
        // Sockets still waiting for a close frame answer must not hold the server open.
        server.closeAllConnections();
      }),
  };
}
