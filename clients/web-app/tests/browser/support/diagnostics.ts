// Helpers of the call-diagnostics tests: switching recording on, and reading a diagnostics body
// or tar archive back into files.

// Installed before the page's scripts: the debug toggle and the diagnostics switch both on.
export const DIAGNOSTICS_ON = `(() => {
  window.localStorage.setItem("velmara.web-app.debug", "1");
  window.localStorage.setItem("velmara.web-app.call-diagnostics.v1", "true");
})();`;

export interface BodyFile {
  name: string;
  bytes: Buffer;
}

// A call-diagnostics body: header length (big-endian), JSON header, then the files in order.
export function readDiagnosticsBody(body: Buffer): { folder: string; files: BodyFile[] } {
  const length = body.readUInt32BE(0);
  const header = JSON.parse(body.subarray(4, 4 + length).toString("utf8")) as { folder: string; files: Array<{ name: string; size: number }> };
  let at = 4 + length;
  const files = header.files.map((file) => {
    const bytes = body.subarray(at, at + file.size);
    at += file.size;
    return { name: file.name, bytes };
  });
  if (at !== body.length) throw new Error(`the body has ${body.length - at} bytes after its files`);
  return { folder: header.folder, files };
}

export function jsonFile<T = Record<string, unknown>>(files: BodyFile[], name: string): T {
  const file = files.find((f) => f.name === name);
  if (!file) throw new Error(`no ${name} among ${files.map((f) => f.name).join(", ")}`);
  return JSON.parse(file.bytes.toString("utf8")) as T;
}

export interface Manifest {
  callId: string;
  startedAt: string;
  sessionCallOrdinal: number;
  contextWarmAtStart: boolean;
  version: number;
  endedAt: string;
  appVersion: string;
  devices: { activeInput: unknown };
  codecs: Record<string, { mimeType?: string }>;
  recordings: Array<{ file: string; direction: string; trackId: string; mimeType: string; startedAt: string; endedAt: string | null }>;
  errors: string[];
}

export interface Stats {
  samples: Array<{ at: string; reports: Array<{ type: string }>; media: Record<string, unknown> }>;
  events: Array<{ at: string; name: string; detail?: unknown }>;
  droppedEvents: number;
  droppedSamples: number;
  droppedErrors: number;
}
