// @vitest-environment node
// The development real-time server against the real `centrifuge` client over loopback TCP.
// Node 20 has no WebSocket global; undici's is the one later Node versions install.
import { Centrifuge } from "centrifuge";
import { connect, type Socket } from "node:net";
import { WebSocket } from "undici";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { RealtimeIdentity } from "../src/realtime/channels";
import {
  startRealtimeServer,
  type ConnectionCheck,
  type RealtimeServer,
} from "../src/realtime/server";
import { acceptKey, encodeFrame, parseClientFrame } from "../src/realtime/websocket";
import {
  createSubscriptionTokens,
  type SubscriptionTokens,
} from "../src/realtime/subscription-tokens";

const alice: RealtimeIdentity = { userId: "u-alice", tenantId: "t-acme", roles: ["agent"] };
const sam: RealtimeIdentity = { userId: "u-sam", tenantId: "t-acme", roles: ["supervisor"] };

let server: RealtimeServer;
let tokens: SubscriptionTokens;
let expiredAccessTokens: Set<string>;
let clients: Centrifuge[];

function authenticate(token: string): ConnectionCheck {
  if (expiredAccessTokens.has(token)) return { ok: false, reason: "expired" };
  if (token.startsWith("access-alice")) return { ok: true, identity: alice };
  if (token.startsWith("access-sam")) return { ok: true, identity: sam };
  if (token.startsWith("short-alice")) return { ok: true, identity: alice, expiresAt: Date.now() + 1000 };
  return { ok: false, reason: "invalid" };
}

async function start(options: { testMode?: boolean; pingIntervalSeconds?: number; pongTimeoutMs?: number } = {}) {
  server = await startRealtimeServer({
    port: 0,
    authenticate,
    subscriptionTokens: tokens,
    testMode: options.testMode ?? true,
    pingIntervalSeconds: options.pingIntervalSeconds ?? 25,
    pongTimeoutMs: options.pongTimeoutMs ?? 8000,
  });
}

function client(token: string, getToken?: () => Promise<string>): Centrifuge {
  const c = new Centrifuge(server.url, {
    websocket: WebSocket,
    token,
    getToken: getToken ?? null,
    minReconnectDelay: 20,
    maxReconnectDelay: 100,
    timeout: 2000,
  });
  clients.push(c);
  return c;
}

// Subscribe retries come quickly so that the tests that provoke them stay short.
function subscription(c: Centrifuge, channel: string, options: Parameters<Centrifuge["newSubscription"]>[1]) {
  return c.newSubscription(channel, { minResubscribeDelay: 20, maxResubscribeDelay: 100, ...options });
}

function next<T>(target: { once(event: string, listener: (ctx: T) => void): unknown }, event: string): Promise<T> {
  return new Promise((resolve) => target.once(event, resolve));
}

function tokenFor(identity: RealtimeIdentity, channel: string) {
  return () => Promise.resolve(tokens.issue(identity.userId, channel).token);
}

async function waitUntil(check: () => boolean, what: string): Promise<void> {
  const deadline = Date.now() + 3000;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

beforeEach(() => {
  tokens = createSubscriptionTokens();
  expiredAccessTokens = new Set();
  clients = [];
});

afterEach(async () => {
  for (const c of clients) c.disconnect();
  await server?.close();
});

describe("development real-time server", () => {
  it("connects with the access token, subscribes with issued tokens and delivers publications", async () => {
    await start();
    const c = client("access-alice-1");
    const company = subscription(c, "company:t-acme", { getToken: tokenFor(alice, "company:t-acme") });
    const user = subscription(c, "user:u-alice", { getToken: tokenFor(alice, "user:u-alice") });
    const subscribed = Promise.all([next(company, "subscribed"), next(user, "subscribed")]);
    company.subscribe();
    user.subscribe();
    c.connect();
    await subscribed;

    const received: Array<{ channel: string; data: unknown }> = [];
    for (const sub of [company, user]) sub.on("publication", (ctx) => received.push({ channel: ctx.channel, data: ctx.data }));
    const payload = { type: "cdr.call_session.updated", payload: { callSessionId: "cs-1", note: "é ✓" } };
    expect(server.publish("company:t-acme", payload)).toBe(1);
    expect(server.publish("user:u-alice", { type: "agent.wrapup.opened", payload: {} })).toBe(1);
    expect(server.publish("user:u-sam", { type: "x", payload: {} })).toBe(0);
    await waitUntil(() => received.length === 2, "two publications");
    expect(received).toEqual([
      { channel: "company:t-acme", data: payload },
      { channel: "user:u-alice", data: { type: "agent.wrapup.opened", payload: {} } },
    ]);
  });

  it.each([
    ["another user's channel", "user:u-sam", "user:u-sam", 103],
    ["another workspace's channel", "company:t-other", "company:t-other", 103],
    ["the supervisor channel without a supervising role", "supervisor:t-acme", "supervisor:t-acme", 103],
    ["a token issued for another channel", "company:t-acme", "user:u-alice", 103],
    ["a channel outside the three kinds", "queue:t-acme", "queue:t-acme", 102],
  ])("refuses %s", async (_name, channel, tokenChannel, code) => {
    await start();
    const c = client("access-alice-1");
    const sub = subscription(c, channel, { getToken: tokenFor(alice, tokenChannel) });
    const unsubscribed = next<{ code: number }>(sub, "unsubscribed");
    sub.subscribe();
    c.connect();
    expect((await unsubscribed).code).toBe(code);
  });

  it("lets a supervisor subscribe to the supervisor channel", async () => {
    await start();
    const c = client("access-sam-1");
    const sub = subscription(c, "supervisor:t-acme", { getToken: tokenFor(sam, "supervisor:t-acme") });
    const subscribed = next(sub, "subscribed");
    sub.subscribe();
    c.connect();
    await subscribed;
    expect(server.publish("supervisor:t-acme", { type: "queue.entry.entered", payload: {} })).toBe(1);
  });

  it("disconnects an invalid access token for good", async () => {
    await start();
    const c = client("stolen");
    const disconnected = next<{ code: number; reason: string }>(c, "disconnected");
    c.connect();
    expect(await disconnected).toEqual({ code: 3500, reason: "invalid token" });
    expect(c.state).toBe("disconnected");
  });

  it("asks for a new access token when the server says the token expired", async () => {
    await start();
    expiredAccessTokens.add("access-alice-old");
    let asked = 0;
    const c = client("access-alice-old", () => {
      asked += 1;
      return Promise.resolve("access-alice-new");
    });
    const connected = next(c, "connected");
    c.connect();
    await connected;
    expect(asked).toBe(1);
  });

  it("refreshes a connection whose token runs out", async () => {
    await start();
    let asked = 0;
    const c = client("short-alice-1", () => {
      asked += 1;
      return Promise.resolve(`short-alice-${asked + 1}`);
    });
    const connected = next(c, "connected");
    c.connect();
    await connected;
    let disconnects = 0;
    c.on("disconnected", () => (disconnects += 1));
    c.on("connecting", () => (disconnects += 1));
    await waitUntil(() => asked >= 1, "a connection token refresh");
    await new Promise((resolve) => setTimeout(resolve, 100));
    expect(c.state).toBe("connected");
    expect(disconnects).toBe(0);
  });

  it("refuses a subscription token it never issued without asking for another", async () => {
    await start();
    const c = client("access-alice-1");
    let asked = 0;
    const sub = subscription(c, "company:t-acme", {
      token: "sub_not-issued",
      getToken: () => {
        asked += 1;
        return Promise.resolve(tokens.issue(alice.userId, "company:t-acme").token);
      },
    });
    const unsubscribed = next<{ code: number }>(sub, "unsubscribed");
    sub.subscribe();
    c.connect();
    expect((await unsubscribed).code).toBe(103);
    expect(asked).toBe(0);
  });

  it("answers an expired subscription token with token expired, and the client fetches a new one", async () => {
    let clock = Date.now();
    tokens = createSubscriptionTokens({ ttlMs: 60_000, now: () => clock });
    await start();
    const old = tokens.issue(alice.userId, "company:t-acme");
    clock += 61_000;
    let asked = 0;
    const c = client("access-alice-1");
    const sub = subscription(c, "company:t-acme", {
      token: old.token,
      getToken: () => {
        asked += 1;
        return Promise.resolve(tokens.issue(alice.userId, "company:t-acme").token);
      },
    });
    const subscribed = next(sub, "subscribed");
    sub.subscribe();
    c.connect();
    await subscribed;
    expect(asked).toBe(1);
  });

  it("keeps a connection alive with pings and pongs", async () => {
    await start({ pingIntervalSeconds: 1, pongTimeoutMs: 300 });
    const c = client("access-alice-1");
    const connected = next(c, "connected");
    c.connect();
    await connected;
    let left = false;
    c.on("disconnected", () => (left = true));
    c.on("connecting", () => (left = true));
    await new Promise((resolve) => setTimeout(resolve, 2400));
    expect(left).toBe(false);
  });

  it("reconnects and subscribes again after the server drops every connection", async () => {
    await start();
    const c = client("access-alice-1");
    const sub = subscription(c, "user:u-alice", { getToken: tokenFor(alice, "user:u-alice") });
    let subscribedCount = 0;
    sub.on("subscribed", () => (subscribedCount += 1));
    sub.subscribe();
    c.connect();
    await waitUntil(() => subscribedCount === 1, "the first subscribe");
    expect(server.testControls!.dropConnections()).toBe(1);
    await waitUntil(() => subscribedCount === 2, "the subscribe after reconnecting");
    expect(server.testControls!.connections()).toEqual([
      expect.objectContaining({ userId: "u-alice", channels: ["user:u-alice"] }),
    ]);
  });

  it("applies armed faults: a temporary subscribe error is retried, a delayed connect still connects", async () => {
    await start();
    const controls = server.testControls!;
    controls.injectFault({ command: "connect", delayMs: 150, times: 1 });
    controls.injectFault({
      command: "subscribe",
      channel: "company:t-acme",
      error: { code: 100, message: "internal server error", temporary: true },
      times: 2,
    });
    const c = client("access-alice-1");
    const sub = subscription(c, "company:t-acme", { getToken: tokenFor(alice, "company:t-acme") });
    const errorsSeen: number[] = [];
    sub.on("error", (ctx) => errorsSeen.push(ctx.error.code));
    const subscribed = next(sub, "subscribed");
    const started = Date.now();
    sub.subscribe();
    c.connect();
    await subscribed;
    expect(Date.now() - started).toBeGreaterThanOrEqual(140);
    expect(errorsSeen).toEqual([100, 100]);
  });

  it("closes a connection with a code the test chooses, and the client follows its advice", async () => {
    await start();
    const c = client("access-alice-1");
    const connected = next(c, "connected");
    c.connect();
    await connected;
    const disconnected = next<{ code: number }>(c, "disconnected");
    server.testControls!.dropConnections({ userId: "u-alice" }, { code: 3503, reason: "force disconnect" });
    expect((await disconnected).code).toBe(3503);
  });
});

describe("development real-time server, raw protocol", () => {
  function raw(): Promise<WebSocket> {
    const ws = new WebSocket(server.url);
    return new Promise((resolve, reject) => {
      ws.onopen = () => resolve(ws);
      ws.onerror = () => reject(new Error("socket failed"));
    });
  }

  function closed(ws: WebSocket): Promise<{ code: number; reason: string }> {
    return new Promise((resolve) => (ws.onclose = (event) => resolve({ code: event.code, reason: event.reason })));
  }

  it.each([
    ["text that is not JSON", "hello"],
    ["a command before connect", JSON.stringify({ id: 1, subscribe: { channel: "company:t-acme" } })],
    ["a command without an id", JSON.stringify({ connect: { token: "access-alice-1" } })],
    ["two requests in one command", JSON.stringify({ id: 1, connect: {}, subscribe: {} })],
  ])("closes the connection as a bad request on %s", async (_name, text) => {
    await start();
    const ws = await raw();
    const done = closed(ws);
    ws.send(text);
    expect(await done).toEqual({ code: 3501, reason: "bad request" });
  });

  it("sends pings and closes a connection that does not answer them", async () => {
    await start({ pingIntervalSeconds: 1, pongTimeoutMs: 200 });
    const ws = await raw();
    const lines: string[] = [];
    ws.onmessage = (event) => lines.push(String(event.data));
    const done = closed(ws);
    ws.send(JSON.stringify({ id: 1, connect: { token: "access-alice-1" } }));
    expect(await done).toEqual({ code: 3012, reason: "no pong" });
    expect(JSON.parse(lines[0]!)).toEqual({
      id: 1,
      connect: expect.objectContaining({ ping: 1, pong: true, client: expect.any(String) }),
    });
    expect(lines[1]).toBe("{}");
  });

  it("answers commands sent in one frame in order", async () => {
    await start();
    const ws = await raw();
    const lines: string[] = [];
    ws.onmessage = (event) => lines.push(...String(event.data).split("\n"));
    const token = tokens.issue(alice.userId, "company:t-acme").token;
    ws.send(
      [
        JSON.stringify({ id: 1, connect: { token: "access-alice-1" } }),
        JSON.stringify({ id: 2, subscribe: { channel: "company:t-acme", token } }),
        JSON.stringify({ id: 3, publish: { channel: "company:t-acme", data: {} } }),
        JSON.stringify({ id: 4, unsubscribe: { channel: "company:t-acme" } }),
      ].join("\n"),
    );
    await waitUntil(() => lines.length === 4, "four replies");
    const replies = lines.map((line) => JSON.parse(line) as Record<string, unknown>);
    expect(replies.map((r) => r.id)).toEqual([1, 2, 3, 4]);
    expect(replies[1]).toEqual({ id: 2, subscribe: { expires: true, ttl: expect.any(Number) } });
    expect(replies[2]).toEqual({ id: 3, error: { code: 103, message: "permission denied" } });
    expect(replies[3]).toEqual({ id: 4, unsubscribe: {} });
    ws.close();
  });

  it("refuses the protobuf format and other paths", async () => {
    await start();
    const base = server.url.replace("/connection/websocket", "");
    const attempts = [new WebSocket(server.url, "centrifuge-protobuf"), new WebSocket(`${base}/elsewhere`)];
    const outcomes = await Promise.all(
      attempts.map((ws) => new Promise<string>((resolve) => ((ws.onopen = () => resolve("open")), (ws.onerror = () => resolve("refused"))))),
    );
    expect(outcomes).toEqual(["refused", "refused"]);
  });

  it("serves test controls only in test mode", async () => {
    await start({ testMode: false });
    expect(server.testControls).toBeNull();
    const base = server.url.replace("ws://", "http://").replace("/connection/websocket", "");
    const response = await fetch(`${base}/__test/realtime/publish`, {
      method: "POST",
      body: JSON.stringify({ channel: "company:t-acme", data: {} }),
    });
    expect(response.status).toBe(404);
  });

  it("takes publications, drops and faults over HTTP in test mode", async () => {
    await start();
    const base = server.url.replace("ws://", "http://").replace("/connection/websocket", "");
    const post = (path: string, body: unknown) =>
      fetch(`${base}/__test/realtime/${path}`, { method: "POST", body: JSON.stringify(body) }).then(async (r) => ({
        status: r.status,
        body: (await r.json()) as unknown,
      }));
    expect(await post("publish", { channel: "company:t-acme", data: { type: "x", payload: {} } })).toEqual({
      status: 200,
      body: { delivered: 0 },
    });
    expect(await post("faults", { command: "subscribe", error: { code: 100, message: "boom" }, drop: true })).toEqual({
      status: 400,
      body: { error: "invalid_body", message: "a fault has at most one of error, disconnect and drop" },
    });
    expect(await post("faults", { command: "connect", drop: true, times: 1 })).toEqual({ status: 200, body: { armed: true } });
    expect(await post("drop", {})).toEqual({ status: 200, body: { dropped: 0 } });
  });
});

describe("development real-time server, WebSocket frames", () => {
  function maskedFrame(opcode: number, payload: Buffer, fin = true): Buffer {
    const mask = Buffer.from([0x12, 0x34, 0x56, 0x78]);
    const header =
      payload.length < 126
        ? Buffer.from([(fin ? 0x80 : 0) | opcode, 0x80 | payload.length])
        : Buffer.from([(fin ? 0x80 : 0) | opcode, 0x80 | 126, payload.length >> 8, payload.length & 0xff]);
    const body = Buffer.from(payload.map((byte, i) => byte ^ mask[i & 3]!));
    return Buffer.concat([header, mask, body]);
  }

  it("computes the handshake answer of RFC 6455's example", () => {
    expect(acceptKey("dGhlIHNhbXBsZSBub25jZQ==")).toBe("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  });

  it.each([
    ["a short text", 5, 2],
    ["the longest 7-bit length", 125, 2],
    ["the shortest 16-bit length", 126, 4],
    ["the shortest 64-bit length", 65536, 10],
  ])("encodes %s with the right header", (_name, length, headerBytes) => {
    const frame = encodeFrame(1, Buffer.alloc(length, 0x61));
    expect(frame.length).toBe(length + headerBytes);
    expect(frame[0]).toBe(0x81);
  });

  it.each([
    ["an unmasked frame", Buffer.from([0x81, 0x01, 0x61]), { error: 1002 }],
    ["reserved bits", Buffer.from([0xc1, 0x80, 0, 0, 0, 0]), { error: 1002 }],
    ["a fragmented control frame", maskedFrame(0x9, Buffer.alloc(1), false), { error: 1002 }],
    ["a control frame over 125 bytes", maskedFrame(0x9, Buffer.alloc(126)), { error: 1002 }],
    ["a frame whose length says more than 1 MiB", Buffer.from([0x81, 0xff, 0, 0, 0, 0, 0, 0x20, 0, 0]), { error: 1009 }],
    ["half a header", Buffer.from([0x81]), { incomplete: true }],
    ["a header without its payload", maskedFrame(0x1, Buffer.from("hello")).subarray(0, 8), { incomplete: true }],
  ])("reads %s", (_name, bytes, expected) => {
    expect(parseClientFrame(bytes)).toMatchObject(expected);
  });

  it("unmasks a text frame", () => {
    const result = parseClientFrame(maskedFrame(0x1, Buffer.from("héllo")));
    expect("frame" in result && result.frame.payload.toString("utf8")).toBe("héllo");
  });

  async function handshake(): Promise<{ socket: Socket; received: () => Buffer }> {
    const socket = connect(server.port, "127.0.0.1");
    let data = Buffer.alloc(0);
    socket.on("data", (chunk: Buffer) => (data = Buffer.concat([data, chunk])));
    await new Promise((resolve) => socket.once("connect", resolve));
    socket.write(
      "GET /connection/websocket HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
    );
    await waitUntil(() => data.includes("\r\n\r\n"), "the handshake answer");
    const head = data.subarray(0, data.indexOf("\r\n\r\n") + 4).toString();
    expect(head).toContain("101 Switching Protocols");
    expect(head).toContain("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    const start = data.indexOf("\r\n\r\n") + 4;
    return { socket, received: () => data.subarray(start) };
  }

  it("joins a message sent in fragments and answers pings", async () => {
    await start();
    const { socket, received } = await handshake();
    const command = Buffer.from(JSON.stringify({ id: 1, connect: { token: "access-alice-1" } }));
    socket.write(maskedFrame(0x1, command.subarray(0, 10), false));
    socket.write(maskedFrame(0x9, Buffer.from("hi")));
    socket.write(maskedFrame(0x0, command.subarray(10), true));
    await waitUntil(() => received().length > 4 && received()[0] === 0x8a && received().includes('"connect"'), "pong and reply");
    expect(received().subarray(0, 4)).toEqual(Buffer.from([0x8a, 0x02, 0x68, 0x69]));
    expect(received()[4]).toBe(0x81);
    socket.destroy();
  });

  it.each([
    ["invalid UTF-8", maskedFrame(0x1, Buffer.from([0xc3, 0x28])), 1007],
    ["a binary message", maskedFrame(0x2, Buffer.from([1, 2, 3])), 1003],
  ])("closes the connection on %s", async (_name, frame, code) => {
    await start();
    const { socket, received } = await handshake();
    socket.write(frame);
    await waitUntil(() => received().length >= 4, "a close frame");
    expect(received()[0]).toBe(0x88);
    expect(received().readUInt16BE(2)).toBe(code);
    socket.destroy();
  });
});
