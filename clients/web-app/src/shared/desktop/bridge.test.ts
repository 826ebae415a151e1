// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import {
  DESKTOP_GLOBAL_NAME,
  SHELL_UNAVAILABLE,
  type DesktopHostGlobal,
  type RawBodyParts,
  invoke,
  invokeRaw,
  listen,
} from "./bridge";
import { detectDesktopShell } from "./shell";

// A window carrying a fake host global, and the host's recorded calls.
function windowWithHost(overrides: Partial<DesktopHostGlobal> = {}) {
  const listeners = new Map<number, (payloadJson: string) => void>();
  let nextId = 1;
  const host: DesktopHostGlobal = {
    invoke: vi.fn(async () => "null"),
    invokeRaw: vi.fn(async () => "null"),
    listen: vi.fn(async (_event: string, callback: (payloadJson: string) => void) => {
      const id = nextId++;
      listeners.set(id, callback);
      return id;
    }),
    unlisten: vi.fn(async (_event: string, id: number) => {
      listeners.delete(id);
    }),
    ...overrides,
  };
  const win = { [DESKTOP_GLOBAL_NAME]: host, btoa: window.btoa.bind(window) } as unknown as Window;
  const emit = (payloadJson: string) => listeners.forEach((callback) => callback(payloadJson));
  return { win, host, emit, listeners };
}

describe("desktop shell detection", () => {
  it.each([
    ["an object", {}, true],
    ["absent", undefined, false],
    ["null", null, false],
    ["a string", "yes", false],
  ])("host global %s gives %s", (_name, value, expected) => {
    const win = { [DESKTOP_GLOBAL_NAME]: value } as unknown as Window;
    expect(detectDesktopShell(win)).toBe(expected);
  });

  it("uses the documented global name", () => {
    expect(DESKTOP_GLOBAL_NAME).toBe("__VELMARA_DESKTOP__");
  });
});

describe("invoke", () => {
  it("sends the arguments as JSON text and resolves with the parsed reply", async () => {
    const { win, host } = windowWithHost({ invoke: vi.fn(async () => '{"code":"abc","nonce":"n"}') });
    await expect(invoke("google_sign_in", {}, win)).resolves.toEqual({ code: "abc", nonce: "n" });
    await invoke("place_call", { number: "+15551234567" }, win);
    expect(host.invoke).toHaveBeenLastCalledWith("place_call", '{"number":"+15551234567"}');
  });

  it("resolves with nothing for an empty reply", async () => {
    const { win } = windowWithHost({ invoke: vi.fn(async () => "") });
    await expect(invoke("answer", {}, win)).resolves.toBeUndefined();
  });

  it.each([
    ["a string", "phone number is required", "phone number is required"],
    ["an Error", new Error("Velmara desktop core lock poisoned"), "Velmara desktop core lock poisoned"],
    ["anything else", 42, ""],
  ])("rejects with the error string when the host rejects with %s", async (_name, rejection, expected) => {
    const { win } = windowWithHost({ invoke: vi.fn(() => Promise.reject(rejection)) });
    await expect(invoke("place_call", { number: "" }, win)).rejects.toBe(expected);
  });

  it("rejects a reply that is not JSON", async () => {
    const { win } = windowWithHost({ invoke: vi.fn(async () => "{oops") });
    await expect(invoke("current_state", {}, win)).rejects.toBe("invalid reply from current_state");
  });

  it("rejects outside the desktop shell", async () => {
    await expect(invoke("answer", {}, {} as Window)).rejects.toBe(SHELL_UNAVAILABLE);
  });

  // The host's invokeRaw given the body as a Blob: the bytes it holds.
  function rawBodyHost() {
    const seen: Array<{ name: string; bytes: Uint8Array }> = [];
    const invokeRaw = vi.fn(async (name: string, body: Blob | string | RawBodyParts) => {
      if (!(body instanceof Blob)) throw "expected the body as a Blob";
      seen.push({ name, bytes: new Uint8Array(await body.arrayBuffer()) });
      return '"/data/call-diagnostics/x"';
    });
    return { seen, ...windowWithHost({ invokeRaw }) };
  }

  it.each([
    ["a small body", new Uint8Array([0, 0, 0, 2, 123, 125, 255])],
    ["an empty body", new Uint8Array(0)],
    ["a body of every byte value, longer than one encoder block", Uint8Array.from({ length: 800_003 }, (_, i) => (i * 7919) % 256)],
  ])("hands %s over as a Blob of the same bytes", async (_name, body) => {
    const { win, seen } = rawBodyHost();
    expect(await invokeRaw("save_call_diagnostics", body, win)).toBe("/data/call-diagnostics/x");
    expect(seen.map((s) => s.name)).toEqual(["save_call_diagnostics"]);
    expect(seen.every((s) => Buffer.from(s.bytes).equals(Buffer.from(body)))).toBe(true);
  });

  it("rejects with the host's error text", async () => {
    const { win } = windowWithHost({ invokeRaw: vi.fn(async () => Promise.reject("No space left on device")) });
    await expect(invokeRaw("save_call_diagnostics", new Uint8Array([1, 2, 3]), win)).rejects.toBe("No space left on device");
  });
});

describe("listen", () => {
  it("delivers parsed payloads until unlistened", async () => {
    const { win, host, emit, listeners } = windowWithHost();
    const seen: unknown[] = [];
    const unlisten = await listen("incoming-call-action", (payload) => seen.push(payload), win);
    emit('{"action":"accept","callId":"c1"}');
    expect(seen).toEqual([{ action: "accept", callId: "c1" }]);

    unlisten();
    unlisten();
    await Promise.resolve();
    expect(host.unlisten).toHaveBeenCalledTimes(1);
    expect(host.unlisten).toHaveBeenCalledWith("incoming-call-action", 1);
    expect(listeners.size).toBe(0);
  });

  it("skips a payload that is not JSON", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { win, emit } = windowWithHost();
    const seen: unknown[] = [];
    await listen("core-event", (payload) => seen.push(payload), win);
    emit("not json");
    emit('{"json":"{}"}');
    expect(seen).toEqual([{ json: "{}" }]);
    expect(warn).toHaveBeenCalledTimes(1);
  });

  it("rejects with the error string when the host refuses", async () => {
    const { win } = windowWithHost({ listen: vi.fn(() => Promise.reject("event.listen not allowed")) });
    await expect(listen("x", () => {}, win)).rejects.toBe("event.listen not allowed");
  });
});
