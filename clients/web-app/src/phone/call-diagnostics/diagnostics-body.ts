// The call-diagnostics body the desktop program's save_call_diagnostics command reads: a 32-bit
// big-endian header length, the UTF-8 JSON header {folder, files: [{name, size}]}, then the bytes
// of each listed file in that order, with nothing between them.

export interface DiagnosticsFile {
  name: string;
  bytes: Uint8Array;
}

// The call's start time and id, each with every character outside A-Z, a-z, 0-9 and "-" made a
// "-", joined by "-": a name the program accepts as a folder of its own.
export function diagnosticsFolderName(startedAt: string, callId: string): string {
  const clean = (text: string) => text.replace(/[^A-Za-z0-9-]/g, "-");
  return `${clean(startedAt)}-${clean(callId)}`;
}

export function diagnosticsBody(folder: string, files: DiagnosticsFile[]): Uint8Array {
  const header = new TextEncoder().encode(
    JSON.stringify({ folder, files: files.map((file) => ({ name: file.name, size: file.bytes.length })) }),
  );
  const size = 4 + header.length + files.reduce((total, file) => total + file.bytes.length, 0);
  const body = new Uint8Array(size);
  new DataView(body.buffer).setUint32(0, header.length, false);
  body.set(header, 4);
  let at = 4 + header.length;
  for (const file of files) {
    body.set(file.bytes, at);
    at += file.bytes.length;
  }
  return body;
}
