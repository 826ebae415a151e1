// @vitest-environment node
import { describe, expect, it } from "vitest";
import { encodeWav } from "../../../clients/web-app/src/features/call-handling/model/wav";
import { createBackend } from "../src/app";
import { checkGreetingWav, measureTone } from "../src/audio/greeting-wav";
import { DEMO_PASSWORD } from "../src/store/seed";

const API = "http://127.0.0.1:3000";

function tone(seconds: number, hz = 440, rate = 16_000): Float32Array {
  return Float32Array.from({ length: Math.round(seconds * rate) }, (_, i) => 0.5 * Math.sin((2 * Math.PI * hz * i) / rate));
}

// A WAV header field changed at `offset`.
function patched(wav: Uint8Array<ArrayBuffer>, offset: number, value: number, size: 2 | 4): Uint8Array<ArrayBuffer> {
  const copy = wav.slice();
  const view = new DataView(copy.buffer);
  if (size === 2) view.setUint16(offset, value, true);
  else view.setUint32(offset, value, true);
  return copy;
}

describe("the greeting check", () => {
  const good = encodeWav(tone(2));

  it("takes 16 kHz mono 16-bit PCM of 1 to 120 s and measures its tone", () => {
    const checked = checkGreetingWav(good);
    expect(checked).toMatchObject({ ok: true, dataBytes: 64_000, durationSeconds: 2 });
    if (!checked.ok) return;
    const measure = measureTone(checked.samples);
    expect(measure.frequencyHz).toBeCloseTo(440, 0);
    expect(measure.peak).toBeCloseTo(0.5, 2);
    expect(measure.rms).toBeCloseTo(0.5 / Math.SQRT2, 2);
  });

  it("measures the pitch through a gap in the audio", () => {
    const gapped = tone(2);
    gapped.fill(0, 12_000, 13_600);
    const checked = checkGreetingWav(encodeWav(gapped));
    expect(checked.ok && measureTone(checked.samples).frequencyHz).toBeCloseTo(440, 0);
  });

  it.each([
    ["a stereo header", patched(good, 22, 2, 2), "not one channel"],
    ["44.1 kHz", patched(good, 24, 44_100, 4), "not 16,000 samples a second"],
    ["8-bit samples", patched(good, 34, 8, 2), "not 16 bits a sample"],
    ["IEEE float", patched(good, 20, 3, 2), "not PCM"],
    ["a data size beyond the file", patched(good, 40, 64_002, 4), "the data size does not match the file"],
    ["a RIFF size that lies", patched(good, 4, 10, 4), "the RIFF size does not match the file"],
    ["half a second", encodeWav(tone(0.5)), "not 1 to 120 seconds long"],
    ["121 seconds", encodeWav(tone(121)), "not 1 to 120 seconds long"],
    ["a few bytes", new Uint8Array([82, 73, 70, 70]), "shorter than a WAV header"],
    ["an MP3's start", new TextEncoder().encode("ID3".padEnd(64, "\u0000")), "no RIFF chunk"],
  ])("refuses %s", (_name, bytes, reason) => {
    expect(checkGreetingWav(bytes)).toEqual({ ok: false, reason });
  });
});

describe("call handling paths", () => {
  async function signedIn(backend: ReturnType<typeof createBackend>, email: string) {
    const reply = await backend.handle(
      new Request(`${API}/auth/login`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify({ email, password: DEMO_PASSWORD }) }),
    );
    const session = (await reply.json()) as { accessToken: string; user: { id: string } };
    return {
      id: session.user.id,
      call: (method: string, path: string, body?: BodyInit, type = "application/json") =>
        backend.handle(
          new Request(`${API}${path}`, {
            method,
            headers: { authorization: `Bearer ${session.accessToken}`, ...(body === undefined ? {} : { "content-type": type }) },
            body,
          }),
        ),
    };
  }

  it("keeps a greeting, serves it uncached, measures it and deletes it", async () => {
    const backend = createBackend({ testMode: true });
    const agent = await signedIn(backend, "agent@demo.velmara.test");
    const wav = encodeWav(tone(3));
    const saved = await agent.call("POST", "/v1/me/call-handling/greeting", new Blob([wav]), "audio/wav");
    expect(saved.status).toBe(201);
    expect(((await saved.json()) as { greeting: unknown }).greeting).toMatchObject({ custom: true, durationSeconds: 3 });
    const audio = await agent.call("GET", "/v1/me/call-handling/greeting/audio");
    expect(audio.headers.get("cache-control")).toBe("no-store");
    expect(new Uint8Array(await audio.arrayBuffer())).toEqual(wav);
    const measured = (await (await agent.call("GET", `/__test/greetings/${agent.id}`)).json()) as Record<string, number>;
    expect(measured).toMatchObject({ dataBytes: 96_000, durationSeconds: 3, uploads: 1 });
    expect(measured.frequencyHz).toBeCloseTo(440, 0);
    expect((await agent.call("DELETE", "/v1/me/call-handling/greeting")).status).toBe(204);
    expect((await agent.call("GET", "/v1/me/call-handling/greeting/audio")).status).toBe(404);
  });

  it.each([
    ["another content type", encodeWav(tone(2)), "audio/mpeg", 415],
    ["a header it refuses", patched(encodeWav(tone(2)), 24, 48_000, 4), "audio/wav", 422],
  ])("answers %s with unsupported_audio", async (_name, bytes, type, status) => {
    const agent = await signedIn(createBackend(), "agent@demo.velmara.test");
    const reply = await agent.call("POST", "/v1/me/call-handling/greeting", new Blob([bytes]), type);
    expect(reply.status).toBe(status);
    expect(((await reply.json()) as { error: string }).error).toBe("unsupported_audio");
  });

  it("lets an administrator change a member's call handling, and no one else", async () => {
    const backend = createBackend();
    const owner = await signedIn(backend, "owner@demo.velmara.test");
    const agent = await signedIn(backend, "agent@demo.velmara.test");
    const body = JSON.stringify({ voicemail: { enabled: false, ringSeconds: 30 }, forwarding: { mode: "always", number: "+12125550123" } });
    const changed = await owner.call("PUT", `/v1/members/${agent.id}/call-handling`, body);
    expect(changed.status).toBe(200);
    expect(await (await agent.call("GET", "/v1/me/call-handling")).json()).toMatchObject({
      user: { id: agent.id, name: "Alex Agent" },
      voicemail: { enabled: false, ringSeconds: 30 },
      forwarding: { mode: "always", number: "+12125550123" },
    });
    expect((await agent.call("GET", `/v1/members/${owner.id}/call-handling`)).status).toBe(403);
    expect((await owner.call("GET", "/v1/members/usr_elsewhere/call-handling")).status).toBe(404);
    const badNumber = JSON.stringify({ voicemail: { enabled: true, ringSeconds: 30 }, forwarding: { mode: "unanswered", number: "555" } });
    expect((await owner.call("PUT", `/v1/members/${agent.id}/call-handling`, badNumber)).status).toBe(400);
    const hours = JSON.stringify({ timezone: "America/New_York", days: [{ day: "mon", start: "09:00", end: "17:00" }] });
    expect(await (await agent.call("PUT", "/v1/me/call-handling/working-hours", hours)).json()).toMatchObject({ workingHours: { timezone: "America/New_York" } });
    expect(await (await agent.call("DELETE", "/v1/me/call-handling/working-hours")).json()).toMatchObject({ workingHours: null });
  });
});
