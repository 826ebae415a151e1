// The server side of RFC 6455 for the development real-time server: the opening handshake and
// text frames, with no extensions. Node's built-ins only, so the module runs wherever the
// development back-end's entry lives.
import { createHash } from "node:crypto";
import type { IncomingMessage } from "node:http";
import type { Duplex } from "node:stream";

const HANDSHAKE_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Replies and commands of the real-time protocol are small; anything far larger is a fault.
const MAX_MESSAGE_BYTES = 1024 * 1024;
// A peer that does not answer our close frame in this time is cut off.
const CLOSE_WAIT_MS = 1000;

const OP_CONTINUATION = 0x0;
const OP_TEXT = 0x1;
const OP_BINARY = 0x2;
const OP_CLOSE = 0x8;
const OP_PING = 0x9;
const OP_PONG = 0xa;

export interface WebSocketHandlers {
  onText(text: string): void;
  onClose(code: number, reason: string): void;
}

/** Computes Sec-WebSocket-Accept for a client's Sec-WebSocket-Key. */
export function acceptKey(clientKey: string): string {
  return createHash("sha1").update(clientKey + HANDSHAKE_GUID).digest("base64");
}

/** Why an upgrade request is refused, or null when it is a valid version-13 handshake. */
export function handshakeProblem(request: IncomingMessage): string | null {
  if (request.method !== "GET") return "method";
  if ((request.headers.upgrade ?? "").toLowerCase() !== "websocket") return "upgrade";
  if (request.headers["sec-websocket-version"] !== "13") return "version";
  const key = request.headers["sec-websocket-key"];
  if (typeof key !== "string" || Buffer.from(key, "base64").length !== 16) return "key";
  return null;
}

export function rejectUpgrade(socket: Duplex, status: number, text: string): void {
  socket.end(`HTTP/1.1 ${status} ${text}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
}

/** Encodes one unmasked server frame. */
export function encodeFrame(opcode: number, payload: Buffer): Buffer {
  const length = payload.length;
  let header: Buffer;
  if (length < 126) {
    header = Buffer.from([0x80 | opcode, length]);
  } else if (length < 0x10000) {
    header = Buffer.alloc(4);
    header[0] = 0x80 | opcode;
    header[1] = 126;
    header.writeUInt16BE(length, 2);
  } else {
    header = Buffer.alloc(10);
    header[0] = 0x80 | opcode;
    header[1] = 127;
    header.writeBigUInt64BE(BigInt(length), 2);
  }
  return Buffer.concat([header, payload]);
}

function closePayload(code: number, reason: string): Buffer {
  const text = Buffer.from(reason, "utf8").subarray(0, 123);
  const payload = Buffer.alloc(2 + text.length);
  payload.writeUInt16BE(code, 0);
  text.copy(payload, 2);
  return payload;
}

type Frame = { fin: boolean; opcode: number; payload: Buffer; size: number };
type ParseResult = { frame: Frame } | { incomplete: true } | { error: number; reason: string };

/** Reads one masked client frame from the start of `data`. */
export function parseClientFrame(data: Buffer): ParseResult {
  if (data.length < 2) return { incomplete: true };
  const first = data[0]!;
  const second = data[1]!;
  if ((first & 0x70) !== 0) return { error: 1002, reason: "reserved bits set" };
  const opcode = first & 0x0f;
  const fin = (first & 0x80) !== 0;
  if ((second & 0x80) === 0) return { error: 1002, reason: "client frame not masked" };
  let length = second & 0x7f;
  let offset = 2;
  if (length === 126) {
    if (data.length < 4) return { incomplete: true };
    length = data.readUInt16BE(2);
    offset = 4;
  } else if (length === 127) {
    if (data.length < 10) return { incomplete: true };
    const big = data.readBigUInt64BE(2);
    if (big > BigInt(MAX_MESSAGE_BYTES)) return { error: 1009, reason: "message too big" };
    length = Number(big);
    offset = 10;
  }
  if (opcode >= 0x8 && (!fin || length > 125)) return { error: 1002, reason: "bad control frame" };
  if (length > MAX_MESSAGE_BYTES) return { error: 1009, reason: "message too big" };
  if (data.length < offset + 4 + length) return { incomplete: true };
  const mask = data.subarray(offset, offset + 4);
  const payload = Buffer.alloc(length);
  for (let i = 0; i < length; i++) payload[i] = data[offset + 4 + i]! ^ mask[i & 3]!;
  return { frame: { fin, opcode, payload, size: offset + 4 + length } };
}

const utf8 = new TextDecoder("utf-8", { fatal: true });

/**
 * One accepted WebSocket connection. Text messages go to `onText`; `onClose` runs exactly once,
 * with the peer's close code, or 1006 when the connection ended without a close handshake.
 */
export class WebSocketConnection {
  private buffered: Buffer = Buffer.alloc(0);
  private fragments: Buffer[] = [];
  private fragmentBytes = 0;
  private fragmentOpcode = -1;
  private closeSent = false;
  private ended = false;
  private closeTimer: NodeJS.Timeout | null = null;
  private handlers: WebSocketHandlers | null = null;

  constructor(private readonly socket: Duplex) {
    socket.on("data", (chunk: Buffer) => this.receive(chunk));
    // The HTTP server leaves upgraded sockets half-open: a peer that ends its side ends the connection.
    socket.on("end", () => socket.end());
    socket.on("close", () => this.finish(1006, ""));
    socket.on("error", () => this.finish(1006, ""));
  }

  /** Completes the opening handshake and starts delivering messages. */
  static accept(request: IncomingMessage, socket: Duplex, head: Buffer): WebSocketConnection {
    const key = request.headers["sec-websocket-key"] as string;
    socket.write(
      "HTTP/1.1 101 Switching Protocols\r\n" +
        "Upgrade: websocket\r\n" +
        "Connection: Upgrade\r\n" +
        `Sec-WebSocket-Accept: ${acceptKey(key)}\r\n\r\n`,
    );
    const connection = new WebSocketConnection(socket);
    if (head.length > 0) connection.buffered = Buffer.from(head);
    return connection;
  }

  listen(handlers: WebSocketHandlers): void {
    this.handlers = handlers;
    if (this.buffered.length > 0) this.receive(Buffer.alloc(0));
  }

  get open(): boolean {
    return !this.closeSent && !this.ended;
  }

  sendText(text: string): void {
    if (!this.open) return;
    this.socket.write(encodeFrame(OP_TEXT, Buffer.from(text, "utf8")));
  }

  /** Starts the closing handshake; the socket ends when the peer answers or after a short wait. */
  close(code: number, reason: string): void {
    if (!this.open) return;
    this.closeSent = true;
    this.socket.write(encodeFrame(OP_CLOSE, closePayload(code, reason)));
    this.closeTimer = setTimeout(() => this.socket.destroy(), CLOSE_WAIT_MS);
    this.closeTimer.unref();
  }

  /** Drops the connection without a closing handshake, as a lost network would. */
  terminate(): void {
    this.socket.destroy();
  }

  private receive(chunk: Buffer): void {
    if (this.ended) return;
    this.buffered = this.buffered.length === 0 ? chunk : Buffer.concat([this.buffered, chunk]);
    if (!this.handlers) return;
    for (;;) {
      const result = parseClientFrame(this.buffered);
      if ("incomplete" in result) return;
      if ("error" in result) {
        this.fail(result.error, result.reason);
        return;
      }
      this.buffered = this.buffered.subarray(result.frame.size);
      this.handleFrame(result.frame);
      if (this.ended) return;
    }
  }

  private handleFrame(frame: Frame): void {
    switch (frame.opcode) {
      case OP_PING:
        if (this.open) this.socket.write(encodeFrame(OP_PONG, frame.payload));
        return;
      case OP_PONG:
        return;
      case OP_CLOSE: {
        const code = frame.payload.length >= 2 ? frame.payload.readUInt16BE(0) : 1005;
        const reason = frame.payload.length > 2 ? frame.payload.subarray(2).toString("utf8") : "";
        if (!this.closeSent) {
          this.closeSent = true;
          this.socket.write(encodeFrame(OP_CLOSE, code === 1005 ? Buffer.alloc(0) : closePayload(code, "")));
        }
        this.socket.end();
        this.finish(code, reason);
        return;
      }
      case OP_TEXT:
      case OP_BINARY:
        if (this.fragmentOpcode !== -1) {
          this.fail(1002, "new message inside a fragmented one");
          return;
        }
        this.fragmentOpcode = frame.opcode;
        this.appendFragment(frame);
        return;
      case OP_CONTINUATION:
        if (this.fragmentOpcode === -1) {
          this.fail(1002, "continuation without a message");
          return;
        }
        this.appendFragment(frame);
        return;
      default:
        this.fail(1002, "unknown opcode");
    }
  }

  private appendFragment(frame: Frame): void {
    this.fragments.push(frame.payload);
    this.fragmentBytes += frame.payload.length;
    if (this.fragmentBytes > MAX_MESSAGE_BYTES) {
      this.fail(1009, "message too big");
      return;
    }
    if (!frame.fin) return;
    const opcode = this.fragmentOpcode;
    const message = Buffer.concat(this.fragments);
    this.fragments = [];
    this.fragmentBytes = 0;
    this.fragmentOpcode = -1;
    if (opcode === OP_BINARY) {
      this.fail(1003, "binary messages are not supported");
      return;
    }
    let text: string;
    try {
      text = utf8.decode(message);
    } catch {
      this.fail(1007, "invalid UTF-8");
      return;
    }
    if (this.open) this.handlers?.onText(text);
  }

  private fail(code: number, reason: string): void {
    this.close(code, reason);
    this.buffered = Buffer.alloc(0);
  }

  private finish(code: number, reason: string): void {
    if (this.ended) return;
    this.ended = true;
    if (this.closeTimer) clearTimeout(this.closeTimer);
    this.handlers?.onClose(code, reason);
  }
}
