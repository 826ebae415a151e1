import type { Page } from "playwright-core";

// A stand-in for the desktop host's global (window.__VELMARA_DESKTOP__, src/shared/desktop/README.md)
// for browser tests where the shell matters. Installed before any page script runs; it records
// every call and answers from a table of replies that the test can change while the page runs.
//
//   const app = await browser.open({ desktop: fakeDesktopScript({ replies: { "app:version": "0.34.0" } }) });
//   await fakeDesktop(app.page).reply("google_sign_in", { code: "c", ... });
//   await fakeDesktop(app.page).emit("deep-link:new-url", ["velmara://dial?to=%2B1555"]);
//   const calls = await fakeDesktop(app.page).calls();      // [{ name, args }, …]

export type FakeReply = { ok: unknown } | { error: string } | { pending: true };

export interface FakeDesktopOptions {
  // Command or operation name → what it answers: a value (resolves), { error } (rejects), or
  // { pending: true } (never settles until the test answers it with settle()).
  replies?: Record<string, unknown>;
}

export function fakeDesktopScript(options: FakeDesktopOptions = {}): string {
  const replies = JSON.stringify(options.replies ?? {});
  return `(() => {
    const replies = ${replies};
    const state = { calls: [], listeners: {}, nextId: 1, pending: {} };
    const answer = (name) => {
      const r = Object.prototype.hasOwnProperty.call(replies, name) ? replies[name] : null;
      if (r && typeof r === "object" && "error" in r) return Promise.reject(r.error);
      if (r && typeof r === "object" && "pending" in r) {
        return new Promise((resolve, reject) => { (state.pending[name] = state.pending[name] || []).push({ resolve, reject }); });
      }
      return Promise.resolve(JSON.stringify(r && typeof r === "object" && "ok" in r ? r.ok : r));
    };
    window.__VELMARA_FAKE_DESKTOP__ = {
      state,
      setReply(name, reply) { replies[name] = reply; },
      settle(name, reply) {
        const waiting = state.pending[name] || [];
        delete state.pending[name];
        for (const w of waiting) {
          if (reply && typeof reply === "object" && "error" in reply) w.reject(reply.error);
          else w.resolve(JSON.stringify(reply));
        }
        return waiting.length;
      },
      emit(event, payload) {
        for (const cb of Object.values(state.listeners[event] || {})) cb(JSON.stringify(payload));
      },
    };
    window.__VELMARA_DESKTOP__ = {
      invoke(name, argsJson) { state.calls.push({ name, args: JSON.parse(argsJson) }); return answer(name); },
      // The body comes as a Blob, or as Base64 whole or in parts ({length, parts}); the call is
      // recorded with the body's whole Base64 text.
      async invokeRaw(name, body) {
        let raw = body;
        if (body instanceof Blob) {
          const bytes = new Uint8Array(await body.arrayBuffer());
          raw = "";
          for (let i = 0; i < bytes.length; i += 0x8000) raw += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
          raw = btoa(raw);
        } else if (typeof body !== "string") { raw = ""; for await (const part of body.parts) raw += part; }
        state.calls.push({ name, raw });
        return answer(name);
      },
      listen(event, cb) {
        const id = state.nextId++;
        (state.listeners[event] = state.listeners[event] || {})[id] = cb;
        state.calls.push({ name: "listen", args: { event } });
        return Promise.resolve(id);
      },
      unlisten(event, id) { if (state.listeners[event]) delete state.listeners[event][id]; return Promise.resolve(); },
    };
  })();`;
}

export interface FakeCall {
  name: string;
  args?: Record<string, unknown>;
  raw?: string;
}

export function fakeDesktop(page: Page) {
  return {
    calls: () => page.evaluate(() => (window as unknown as { __VELMARA_FAKE_DESKTOP__: { state: { calls: FakeCall[] } } }).__VELMARA_FAKE_DESKTOP__.state.calls),
    reply: (name: string, value: unknown) =>
      page.evaluate(([n, v]) => (window as unknown as { __VELMARA_FAKE_DESKTOP__: { setReply(n: unknown, v: unknown): void } }).__VELMARA_FAKE_DESKTOP__.setReply(n, v), [name, value] as const),
    settle: (name: string, value: unknown) =>
      page.evaluate(([n, v]) => (window as unknown as { __VELMARA_FAKE_DESKTOP__: { settle(n: unknown, v: unknown): number } }).__VELMARA_FAKE_DESKTOP__.settle(n, v), [name, value] as const),
    emit: (event: string, payload: unknown) =>
      page.evaluate(([e, p]) => (window as unknown as { __VELMARA_FAKE_DESKTOP__: { emit(e: unknown, p: unknown): void } }).__VELMARA_FAKE_DESKTOP__.emit(e, p), [event, payload] as const),
  };
}
