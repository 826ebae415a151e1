// Which inbound legs the back-end sends on the user's behalf: the consult leg of a warm transfer
// and the listen-only leg of a supervisor's monitor. Both are recognised by signed custom headers
// that the application armed the adapter with; everything else is an ordinary inbound call.

export const ROUTED_CALL_HEADER = "x-velmara-call";
export const CONSULT_TOKEN_HEADER = "x-velmara-transfer";
export const MONITOR_TOKEN_HEADER = "x-velmara-monitor";

// A consult leg is accepted until this long after the time its token carries.
export const CONSULT_LEG_WINDOW_MS = 30_000;

export type TransferMode = "blind" | "warm";

export interface TransferArming {
  transferId: string;
  mode: TransferMode;
  routedCallKey: string;
  consultToken?: string;
}

export interface MonitorArming {
  monitorId: string;
  monitorToken: string;
}

export interface CustomHeader {
  name: string;
  value: string;
}

// Compares two texts in time that depends only on their lengths, not on where they differ.
export function constantTimeEqual(a: string, b: string): boolean {
  let difference = a.length ^ b.length;
  const length = Math.max(a.length, b.length);
  for (let i = 0; i < length; i += 1) difference |= (a.charCodeAt(i) | 0) ^ (b.charCodeAt(i) | 0);
  return difference === 0;
}

// The trimmed values of every header with this name (names compared without regard to case).
export function headerValues(headers: readonly CustomHeader[] | undefined, name: string): string[] {
  const wanted = name.toLowerCase();
  return (headers ?? []).filter((header) => header.name.toLowerCase() === wanted).map((header) => String(header.value ?? "").trim());
}

// Whether an inbound leg is the consult leg of the armed warm transfer.
export function isConsultLeg(arming: TransferArming | null, headers: readonly CustomHeader[] | undefined, now: number): boolean {
  if (!arming || arming.mode !== "warm" || !arming.consultToken) return false;
  const token = arming.consultToken;
  const offered = headerValues(headers, CONSULT_TOKEN_HEADER);
  if (!offered.some((value) => constantTimeEqual(value, token))) return false;
  if (!headerValues(headers, ROUTED_CALL_HEADER).includes(arming.routedCallKey)) return false;
  const issuedAt = Number(token.split(".")[1]);
  return Number.isFinite(issuedAt) && now <= issuedAt + CONSULT_LEG_WINDOW_MS;
}

// Whether an inbound leg carries the armed monitor's token: exactly one monitor header, equal to
// the token, whose three parts are the monitor id, an expiry still ahead and a signature.
export function isMonitorLeg(arming: MonitorArming | null, headers: readonly CustomHeader[] | undefined, now: number): boolean {
  if (!arming) return false;
  const offered = headerValues(headers, MONITOR_TOKEN_HEADER);
  if (offered.length !== 1 || !constantTimeEqual(offered[0]!, arming.monitorToken)) return false;
  const parts = arming.monitorToken.split(".");
  if (parts.length !== 3) return false;
  const [monitorId, expiry, signature] = parts as [string, string, string];
  const expiresAt = /^\d+$/.test(expiry) ? Number(expiry) : NaN;
  return monitorId === arming.monitorId && Number.isSafeInteger(expiresAt) && expiresAt > now && signature !== "";
}

// 100 ms of silence as a WAV file (8,000 Hz, mono, 16-bit: 800 samples, 1,644 bytes). Playing it on
// the remote-audio element from the supervisor's click lets the monitor leg's audio play later,
// when no click is near.
export function silenceWav(): Uint8Array<ArrayBuffer> {
  const samples = 800;
  const dataBytes = samples * 2;
  const bytes = new Uint8Array(new ArrayBuffer(44 + dataBytes));
  const view = new DataView(bytes.buffer);
  const text = (offset: number, value: string) => {
    for (let i = 0; i < value.length; i += 1) bytes[offset + i] = value.charCodeAt(i);
  };
  text(0, "RIFF");
  view.setUint32(4, 36 + dataBytes, true);
  text(8, "WAVE");
  text(12, "fmt ");
  view.setUint32(16, 16, true);
  view.setUint16(20, 1, true); // PCM
  view.setUint16(22, 1, true); // mono
  view.setUint32(24, 8000, true);
  view.setUint32(28, 8000 * 2, true);
  view.setUint16(32, 2, true);
  view.setUint16(34, 16, true);
  text(36, "data");
  view.setUint32(40, dataBytes, true);
  return bytes;
}
