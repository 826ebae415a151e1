// A tar archive of the diagnostics files for a browser download: per file a 512-byte ustar header
// (mode 0600, owner and group 0, time 0) and its bytes padded to 512, then 1,024 zero bytes.

import type { DiagnosticsFile } from "./diagnostics-body";

const BLOCK = 512;

function writeText(block: Uint8Array, offset: number, text: string): void {
  for (let i = 0; i < text.length; i += 1) block[offset + i] = text.charCodeAt(i) & 0xff;
}

function octal(value: number, digits: number): string {
  return value.toString(8).padStart(digits, "0");
}

export function tarHeader(name: string, size: number): Uint8Array {
  const header = new Uint8Array(BLOCK);
  const nameBytes = new TextEncoder().encode(name);
  if (nameBytes.length > 100) throw new Error(`tar: the name ${name} is longer than 100 bytes`);
  header.set(nameBytes, 0);
  writeText(header, 100, "0000600\0");
  writeText(header, 108, "0000000\0");
  writeText(header, 116, "0000000\0");
  writeText(header, 124, `${octal(size, 11)}\0`);
  writeText(header, 136, "00000000000\0");
  writeText(header, 148, "        ");
  writeText(header, 156, "0");
  writeText(header, 257, "ustar\0");
  writeText(header, 263, "00");
  let sum = 0;
  for (const byte of header) sum += byte;
  writeText(header, 148, `${octal(sum, 6)}\0 `);
  return header;
}

export function tarArchive(files: DiagnosticsFile[]): Uint8Array<ArrayBuffer> {
  const padded = (size: number) => Math.ceil(size / BLOCK) * BLOCK;
  const total = files.reduce((sum, file) => sum + BLOCK + padded(file.bytes.length), 0) + 2 * BLOCK;
  const archive = new Uint8Array(total);
  let at = 0;
  for (const file of files) {
    archive.set(tarHeader(file.name, file.bytes.length), at);
    at += BLOCK;
    archive.set(file.bytes, at);
    at += padded(file.bytes.length);
  }
  return archive;
}
