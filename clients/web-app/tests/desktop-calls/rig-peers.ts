import { execFile, spawn } from "node:child_process";
import { readFileSync, readdirSync, statSync } from "node:fs";
import { type Socket, connect } from "node:net";
import { promisify } from "node:util";

// The call rig's peers as the desktop call tests reach them: baresip's control socket, kamailio's
// location table, the private PulseAudio's speaker, and tone checks on recorded audio.

const run = promisify(execFile);

export function rigEnv(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this inside the call rig (tests/desktop-calls/run.sh)`);
  return value;
}

export interface BaresipEvent {
  event?: boolean;
  type?: string;
  param?: string;
  peeruri?: string;
  // When the event reached us (Date.now()).
  receivedAt?: number;
  [key: string]: unknown;
}

// baresip's ctrl_tcp: netstring-framed JSON commands, responses and events on one connection.
export class Baresip {
  private buffer = Buffer.alloc(0);
  private readonly events: BaresipEvent[] = [];
  private waiters: Array<() => void> = [];
  private token = 0;

  private constructor(private readonly socket: Socket) {
    socket.on("data", (chunk: Buffer) => {
      this.buffer = Buffer.concat([this.buffer, chunk]);
      for (;;) {
        const colon = this.buffer.indexOf(":");
        if (colon <= 0) break;
        const length = Number(this.buffer.subarray(0, colon).toString());
        const end = colon + 1 + length;
        if (this.buffer.length <= end) break;
        const message = JSON.parse(this.buffer.subarray(colon + 1, end).toString()) as BaresipEvent;
        this.buffer = this.buffer.subarray(end + 1);
        if (message.event) this.events.push({ ...message, receivedAt: Date.now() });
        this.waiters.splice(0).forEach((wake) => wake());
      }
    });
  }

  static async connect(): Promise<Baresip> {
    const [host, port] = rigEnv("VELMARA_RIG_BARESIP_CTRL").split(":");
    const socket = connect(Number(port), host);
    await new Promise<void>((resolve, reject) => {
      socket.once("connect", resolve);
      socket.once("error", reject);
    });
    return new Baresip(socket);
  }

  command(command: string, params = ""): void {
    this.token += 1;
    const payload = Buffer.from(JSON.stringify({ command, params, token: `t${this.token}` }));
    this.socket.write(Buffer.concat([Buffer.from(`${payload.length}:`), payload, Buffer.from(",")]));
  }

  // The next event of the type (earlier events of other types are passed over).
  async waitEvent(type: string, timeoutMs = 15_000): Promise<BaresipEvent> {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const at = this.events.findIndex((event) => event.type === type);
      if (at >= 0) return this.events.splice(0, at + 1).at(-1)!;
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`baresip: no ${type} within ${timeoutMs} ms; events: ${JSON.stringify(this.events.map((e) => e.type))}`);
      await new Promise<void>((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  }

  close(): void {
    this.socket.destroy();
  }
}

async function kamcmd(...args: string[]): Promise<string> {
  const { stdout } = await run("kamcmd", ["-s", rigEnv("VELMARA_RIG_KAMAILIO_CTL"), ...args]);
  return stdout;
}

export async function registeredContacts(user: string): Promise<string> {
  return kamcmd("ul.lookup", "location", user).catch(() => "");
}

// A number that reaches `contact`: kamailio routes the user part there.
async function routeNumber(number: string, contact: string): Promise<void> {
  // "s:" keeps kamcmd from reading the number as an integer.
  await kamcmd("ul.add", "location", `s:${number}`, contact, "3600", "1.0", ".", "0", "0", "0");
}

// A number that reaches baresip.
export async function routeNumberToBaresip(number: string): Promise<void> {
  const peer = rigEnv("VELMARA_RIG_PEER_IP");
  await routeNumber(number, `sip:${rigEnv("VELMARA_RIG_BARESIP_USER")}@${peer}:${rigEnv("VELMARA_RIG_BARESIP_SIP_PORT")}`);
}

// One sipp scenario of infra/netns/sipp answering calls to `number` (infra/netns/sipp.sh uas), for a
// far end that behaves as no real phone can be told to (ringing for ever, then taking a CANCEL).
export class SippFarEnd {
  private constructor(
    private readonly stem: string,
    private readonly ended: Promise<number | null>,
  ) {}

  static async answer(scenario: string, number: string, port: number): Promise<SippFarEnd> {
    const user = `sipp-${scenario}`;
    const stem = `${rigEnv("VELMARA_RIG_DIR")}/sipp/${scenario}-${port}`;
    const child = spawn("bash", [`${rigEnv("VELMARA_RIG_TOOLS")}/sipp.sh`, "uas", scenario, user, String(port)], { stdio: "ignore" });
    const ended = new Promise<number | null>((resolve) => child.once("exit", (code) => resolve(code)));
    for (let i = 0; ; i += 1) {
      try {
        statSync(`${stem}.ready`);
        break;
      } catch {
        if (i >= 100) throw new Error(`sipp ${scenario} did not start`);
        await new Promise((r) => setTimeout(r, 50));
      }
    }
    await routeNumber(number, `sip:${user}@${rigEnv("VELMARA_RIG_PEER_IP")}:${port}`);
    return new SippFarEnd(stem, ended);
  }

  // sipp's exit status (0: the call followed the scenario), once it ended within the time.
  async done(timeoutMs: number): Promise<number | null | "running"> {
    return Promise.race([this.ended, new Promise<"running">((r) => setTimeout(() => r("running"), timeoutMs))]);
  }

  // The requests it received, in order, with the wall-clock time sipp logged each at.
  received(): Array<{ method: string; at: number }> {
    let trace = "";
    try {
      trace = readFileSync(`${this.stem}.msg`, "utf8");
    } catch {
      return [];
    }
    const out: Array<{ method: string; at: number }> = [];
    const blocks = trace.split(/^-{20,} /m).slice(1);
    for (const block of blocks) {
      const lines = block.split(/\r?\n/);
      if (!lines[1]?.includes("message received")) continue;
      const first = lines.slice(2).find((line) => line.trim() !== "") ?? "";
      if (first.startsWith("SIP/2.0")) continue;
      // "2026-12-15 06:09:09.236454", local time; milliseconds are enough.
      const stamp = lines[0]!.trim().replace(" ", "T").replace(/(\.\d{3})\d+$/, "$1");
      out.push({ method: first.split(" ")[0]!, at: Date.parse(stamp) });
    }
    return out;
  }
}

// A command of the rig's own audio (the speaker's recorder) at the real-time priority a desktop's
// sound server gives audio threads, when the tests run as root: at normal priority a loaded
// machine delays the recorder, which then hears gaps the program never made.
export function atAudioPriority(command: string, args: string[]): [string, string[]] {
  return process.getuid?.() === 0 ? ["chrt", ["-f", "5", command, ...args]] : [command, args];
}

// What the program plays into the private PulseAudio's speaker, for a while, as mono samples.
export async function recordSpeaker(seconds: number): Promise<{ rate: number; samples: Int16Array }> {
  const rate = Number(rigEnv("VELMARA_PULSE_SPEAKER_RATE"));
  const [command, args] = atAudioPriority("parec", ["-d", rigEnv("VELMARA_PULSE_SPEAKER_MONITOR"), "--raw", "--format=s16le", `--rate=${rate}`, "--channels=1", "--latency-msec=10"]);
  const { stdout } = await run(
    "timeout",
    [String(seconds), command, ...args],
    { encoding: "buffer", maxBuffer: 64 * 1024 * 1024 },
  ).catch((error: { stdout?: Buffer }) => ({ stdout: error.stdout ?? Buffer.alloc(0) }));
  const bytes = stdout as Buffer;
  return { rate, samples: new Int16Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 2)) };
}

// The newest of baresip's recordings of what it received.
export function newestBaresipRecording(after: number): { rate: number; samples: Int16Array } | null {
  const folder = rigEnv("VELMARA_RIG_BARESIP_RECORD_DIR");
  const files = readdirSync(folder)
    .filter((name) => name.endsWith("-dec.wav"))
    .map((name) => ({ path: `${folder}/${name}`, at: statSync(`${folder}/${name}`).mtimeMs }))
    .filter((file) => file.at >= after)
    .sort((a, b) => a.at - b.at);
  const newest = files.at(-1);
  return newest ? readWav(newest.path) : null;
}

function readWav(path: string): { rate: number; samples: Int16Array } {
  const data = readFileSync(path);
  let offset = 12;
  let rate = 8000;
  let channels = 1;
  while (offset + 8 <= data.length) {
    const id = data.toString("ascii", offset, offset + 4);
    const size = data.readUInt32LE(offset + 4);
    if (id === "fmt ") {
      channels = data.readUInt16LE(offset + 10);
      rate = data.readUInt32LE(offset + 12);
    } else if (id === "data") {
      const frames = Math.floor(Math.min(size, data.length - offset - 8) / (2 * channels));
      const samples = new Int16Array(frames);
      for (let i = 0; i < frames; i += 1) samples[i] = data.readInt16LE(offset + 8 + i * 2 * channels);
      return { rate, samples };
    }
    offset += 8 + size + (size % 2);
  }
  return { rate, samples: new Int16Array(0) };
}

// How much of the signal's power sits at the pitch (Goertzel), from 0 to 1, and its RMS level.
export function toneShare(audio: { rate: number; samples: Int16Array }, hz: number): { share: number; rms: number } {
  const { rate, samples } = audio;
  const n = samples.length;
  if (n === 0) return { share: 0, rms: 0 };
  let total = 0;
  for (let i = 0; i < n; i += 1) total += samples[i]! * samples[i]!;
  const coefficient = 2 * Math.cos((2 * Math.PI * hz) / rate);
  let previous = 0;
  let before = 0;
  for (let i = 0; i < n; i += 1) {
    const current = samples[i]! + coefficient * previous - before;
    before = previous;
    previous = current;
  }
  const power = previous * previous + before * before - coefficient * previous * before;
  // A pure tone's Goertzel power is (n/2)^2 A^2 / ... ; normalised against the total energy.
  const share = total > 0 ? Math.min(1, (2 * power) / (n * total)) : 0;
  return { share, rms: Math.sqrt(total / n) };
}

// How many 20 ms stretches (a packet's worth) carry the pitch clearly (more than half their power
// there), of those that carry any sound: on a loaded machine the audio comes in bursts with gaps
// and slips between packets, so the whole recording's share says little, while clear stretches
// show the tone came through.
export function toneStretches(audio: { rate: number; samples: Int16Array }, hz: number): { clear: number; sounding: number } {
  const size = Math.round(audio.rate / 50);
  let clear = 0;
  let sounding = 0;
  for (let at = 0; at + size <= audio.samples.length; at += size) {
    const stretch = { rate: audio.rate, samples: audio.samples.subarray(at, at + size) };
    const { share, rms } = toneShare(stretch, hz);
    if (rms < 300) continue;
    sounding += 1;
    if (share > 0.5) clear += 1;
  }
  return { clear, sounding };
}

// How many 20 ms stretches carry a chord (a key's two tones, the ringtone's pair) clearly: most of
// their power at its pitches together.
export function chordStretches(audio: { rate: number; samples: Int16Array }, hzs: number[]): number {
  const size = Math.round(audio.rate / 50);
  let clear = 0;
  for (let at = 0; at + size <= audio.samples.length; at += size) {
    const stretch = { rate: audio.rate, samples: audio.samples.subarray(at, at + size) };
    const shares = hzs.map((hz) => toneShare(stretch, hz));
    if (shares[0]!.rms >= 300 && shares.reduce((sum, s) => sum + s.share, 0) > 0.6) clear += 1;
  }
  return clear;
}

// The webview's audio service as a helper process of its own under the program, if any (its pid
// and arguments).
export async function audioHelpers(rootPid: number): Promise<string[]> {
  const { stdout } = await run("ps", ["-e", "-ww", "-o", "pid=,ppid=,args="]);
  const children = new Map<number, Array<{ pid: number; args: string }>>();
  for (const line of stdout.trim().split("\n")) {
    const match = /^\s*(\d+)\s+(\d+)\s+(.*)$/.exec(line);
    if (match) children.set(Number(match[2]), [...(children.get(Number(match[2])) ?? []), { pid: Number(match[1]), args: match[3]! }]);
  }
  const found: string[] = [];
  for (const queue = [rootPid]; queue.length; ) {
    for (const child of children.get(queue.shift()!) ?? []) {
      queue.push(child.pid);
      if (child.args.includes("audio.mojom.AudioService")) found.push(`${child.pid} ${child.args}`);
    }
  }
  return found;
}

// The strongest pitch between 100 and 4,000 Hz, in 10 Hz steps (for failure messages).
export function strongestPitch(audio: { rate: number; samples: Int16Array }): number {
  let best = 0;
  let bestShare = -1;
  for (let hz = 100; hz <= 4000; hz += 10) {
    const { share } = toneShare(audio, hz);
    if (share > bestShare) {
      bestShare = share;
      best = hz;
    }
  }
  return best;
}

// Whether a recording carries the pitch: it is the strongest, and at least a fifth of a second of
// it (ten 20 ms stretches) comes through clean. On a loaded machine both sides play and record in
// bursts with gaps and slips, so neither the share of the whole recording nor the share of its
// sounding stretches says much.
const CLEAR_STRETCHES = 10;
const PEAK_SLACK_HZ = 30;

export function toneSeen(audio: { rate: number; samples: Int16Array }, hz: number, where: string): { ok: boolean; text: string } {
  const strongest = strongestPitch(audio);
  const { share, rms } = toneShare(audio, hz);
  const { clear, sounding } = toneStretches(audio, hz);
  const text = `${where}: strongest at ${strongest} Hz, ${hz} Hz share ${share.toFixed(2)}, rms ${rms.toFixed(0)}, ${clear} of ${sounding} sounding stretches clear`;
  // Slips between packets spread a whole recording's peak a step or two either side of the tone
  // (580 or 620 Hz for 600 on a loaded machine); the two tones in play, 600 and 1,000 Hz, stay far
  // apart, and the clean stretches are measured at the tone itself.
  return { ok: Math.abs(strongest - hz) <= PEAK_SLACK_HZ && clear >= CLEAR_STRETCHES, text };
}

function concat(parts: Int16Array[]): Int16Array {
  const all = new Int16Array(parts.reduce((total, part) => total + part.length, 0));
  let at = 0;
  for (const part of parts) {
    all.set(part, at);
    at += part.length;
  }
  return all;
}

// The program's speaker, recorded in 2 s pieces until the pitch is plain in it (at most 8 s).
export async function speakerHears(hz: number): Promise<{ rate: number; samples: Int16Array; heard: { ok: boolean; text: string } }> {
  const pieces: Int16Array[] = [];
  let rate = 48_000;
  let heard = { ok: false, text: "" };
  for (let i = 0; i < 4 && !heard.ok; i += 1) {
    const piece = await recordSpeaker(2);
    rate = piece.rate;
    pieces.push(piece.samples);
    heard = toneSeen({ rate, samples: concat(pieces) }, hz, "our speaker");
  }
  return { rate, samples: concat(pieces), heard };
}

// The speaker recorded from now until stop(), with the time each sample was played (from when its
// chunk arrived: parec hands over about every 10 ms).
export interface TimedAudio {
  rate: number;
  samples: Int16Array;
  timeOf(index: number): number;
  indexAt(time: number): number;
}

export function startSpeakerCapture(): { started: Promise<void>; stop(): Promise<TimedAudio> } {
  const rate = Number(rigEnv("VELMARA_PULSE_SPEAKER_RATE"));
  const [command, args] = atAudioPriority("parec", ["-d", rigEnv("VELMARA_PULSE_SPEAKER_MONITOR"), "--raw", "--format=s16le", `--rate=${rate}`, "--channels=1", "--latency-msec=10"]);
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "ignore"] });
  const chunks: Buffer[] = [];
  const ends: Array<{ at: number; end: number }> = [];
  let bytes = 0;
  // Settles with parec's first piece of sound: from then on, what plays is recorded.
  const started = new Promise<void>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("parec recorded nothing within 10 s")), 10_000);
    child.stdout.once("data", () => (clearTimeout(timer), resolve()));
    child.once("exit", () => (clearTimeout(timer), reject(new Error("parec ended before it recorded anything"))));
  });
  started.catch(() => undefined);
  child.stdout.on("data", (chunk: Buffer) => {
    chunks.push(chunk);
    bytes += chunk.length;
    ends.push({ at: Date.now(), end: Math.floor(bytes / 2) });
  });
  return {
    started,
    async stop() {
      child.kill("SIGTERM");
      await new Promise((resolve) => (child.exitCode !== null ? resolve(null) : child.once("exit", resolve)));
      const all = Buffer.concat(chunks);
      const samples = new Int16Array(all.buffer, all.byteOffset, Math.floor(all.length / 2));
      const timeOf = (index: number) => {
        const chunk = ends.find((entry) => entry.end > index) ?? ends.at(-1)!;
        return chunk.at - ((chunk.end - index) * 1000) / rate;
      };
      const indexAt = (time: number) => {
        const chunk = ends.find((entry) => entry.at >= time);
        if (!chunk) return samples.length;
        return Math.max(0, Math.round(chunk.end - ((chunk.at - time) * rate) / 1000));
      };
      return { rate, samples, timeOf, indexAt };
    },
  };
}

// The first sample of the first two 20 ms stretches in a row that carry the pitch clearly, from a
// sample on; -1 when there is none.
export function toneOnset(audio: { rate: number; samples: Int16Array }, hz: number, from = 0): number {
  const size = Math.round(audio.rate / 50);
  let run = 0;
  for (let at = Math.max(0, from); at + size <= audio.samples.length; at += size) {
    const { share, rms } = toneShare({ rate: audio.rate, samples: audio.samples.subarray(at, at + size) }, hz);
    run = rms >= 300 && share > 0.5 ? run + 1 : 0;
    if (run === 2) return at - size;
  }
  return -1;
}

// The program's proportional memory (PSS) in MiB: the process and every process it started (the
// webview's renderer, GPU and utility processes), in all and per process kind.
export async function programPss(
  rootPid: number,
): Promise<{ totalMiB: number; byProcess: Record<string, number>; byMapping: Record<string, { anon: number; file: number }> }> {
  const { stdout } = await run("ps", ["-e", "-o", "pid=,ppid="]);
  const children = new Map<number, number[]>();
  for (const line of stdout.trim().split("\n")) {
    const [pid, ppid] = line.trim().split(/\s+/).map(Number);
    children.set(ppid!, [...(children.get(ppid!) ?? []), pid!]);
  }
  const all: number[] = [];
  const queue = [rootPid];
  while (queue.length) {
    const pid = queue.shift()!;
    all.push(pid);
    queue.push(...(children.get(pid) ?? []));
  }
  let kib = 0;
  const byProcess: Record<string, number> = {};
  // The same by kind of mapping (MiB): anonymous memory (heaps, stacks, buffers) or pages of files
  // (libraries, resources, fonts); shared memory counts with the anonymous.
  const byMapping: Record<string, { anon: number; file: number }> = {};
  for (const pid of all) {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
      const own = Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
      // The webview's helpers tell their kind in --type=... (they may rewrite their command line
      // into one space-separated string).
      const args = readFileSync(`/proc/${pid}/cmdline`, "utf8");
      const kind = pid === rootPid ? "program" : (/--type=([^\s\0]+)/.exec(args)?.[1] ?? "other");
      byProcess[kind] = (byProcess[kind] ?? 0) + own / 1024;
      const file = Number(/^Pss_File:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
      const split = (byMapping[kind] ??= { anon: 0, file: 0 });
      split.anon += (own - file) / 1024;
      split.file += file / 1024;
      kib += own;
    } catch {
      // Ended meanwhile.
    }
  }
  return { totalMiB: kib / 1024, byProcess, byMapping };
}

// The running desktop program's pid (the test build the global setup started).
export async function programPid(): Promise<number> {
  const probe = rigEnv("VELMARA_PROBE");
  const { stdout } = await run("ps", ["-e", "-o", "pid=,args="]);
  for (const line of stdout.split("\n")) {
    const match = /^\s*(\d+)\s+(\S+)/.exec(line);
    if (match && match[2] === probe) return Number(match[1]);
  }
  throw new Error(`the desktop program ${probe} is not running`);
}
