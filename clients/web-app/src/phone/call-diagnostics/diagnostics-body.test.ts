import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { diagnosticsBody, diagnosticsFolderName } from "./diagnostics-body";
import { tarArchive, tarHeader } from "./tar-archive";

const text = (s: string) => new TextEncoder().encode(s);
const FILES = [
  { name: "outgoing-0.webm", bytes: new Uint8Array([1, 2, 3]) },
  { name: "manifest.json", bytes: text("{}") },
  { name: "stats.json", bytes: new Uint8Array() },
];

describe("the diagnostics body", () => {
  it("is the header's length, the header, then each file in order, byte for byte", () => {
    const header = '{"folder":"f-1","files":[{"name":"outgoing-0.webm","size":3},{"name":"manifest.json","size":2},{"name":"stats.json","size":0}]}';
    expect(Array.from(diagnosticsBody("f-1", FILES))).toEqual([
      0, 0, 0, header.length,
      ...Array.from(text(header)),
      1, 2, 3,
      0x7b, 0x7d,
    ]);
  });

  it("writes a header longer than 255 bytes big-endian", () => {
    const files = Array.from({ length: 20 }, (_, i) => ({ name: `incoming-${i}.webm`, bytes: new Uint8Array([i]) }));
    const body = diagnosticsBody("folder", files);
    const length = new DataView(body.buffer).getUint32(0, false);
    expect(length).toBeGreaterThan(255);
    expect(body[2]).toBe(length >> 8);
    expect(JSON.parse(new TextDecoder().decode(body.subarray(4, 4 + length))).files).toHaveLength(20);
    expect(Array.from(body.subarray(4 + length))).toEqual(files.map((_, i) => i));
  });

  it.each([
    ["2026-12-14T22:04:28.123Z", "telnyx-1734214000000", "2026-12-14T22-04-28-123Z-telnyx-1734214000000"],
    ["2026-01-02T03:04:05.006Z", "v3:abc/def ghi_j", "2026-01-02T03-04-05-006Z-v3-abc-def-ghi-j"],
  ])("names the folder after the start %s and the call %s", (startedAt, callId, folder) => {
    expect(diagnosticsFolderName(startedAt, callId)).toBe(folder);
  });
});

describe("the diagnostics tar", () => {
  it("writes each header field where ustar has it", () => {
    const header = tarHeader("manifest.json", 2);
    const field = (from: number, to: number) => new TextDecoder().decode(header.subarray(from, to));
    expect(header).toHaveLength(512);
    expect(field(0, 13)).toBe("manifest.json");
    expect(header[13]).toBe(0);
    expect(field(100, 108)).toBe("0000600\0");
    expect(field(108, 116)).toBe("0000000\0");
    expect(field(116, 124)).toBe("0000000\0");
    expect(field(124, 136)).toBe("00000000002\0");
    expect(field(136, 148)).toBe("00000000000\0");
    // Six octal digits, a NUL and a blank.
    expect(field(148, 156)).toBe("010426\0 ");
    expect(field(156, 157)).toBe("0");
    expect(field(257, 263)).toBe("ustar\0");
    expect(field(263, 265)).toBe("00");
    const rest = [...header.subarray(157, 257), ...header.subarray(265)];
    expect(rest.every((byte) => byte === 0)).toBe(true);
  });

  it.each([
    ["outgoing-0.webm", 3, "010572"],
    ["stats.json", 0, "007754"],
  ])("checksums %s (%i bytes) as %s", (name, size, sum) => {
    expect(new TextDecoder().decode(tarHeader(name, size).subarray(148, 156))).toBe(`${sum}\0 `);
  });

  it("pads each file to 512 bytes and ends with 1,024 zero bytes", () => {
    const archive = tarArchive(FILES);
    expect(archive).toHaveLength(512 + 512 + 512 + 512 + 512 + 1024);
    expect(Array.from(archive.subarray(512, 515))).toEqual([1, 2, 3]);
    expect(archive.subarray(515, 1024).every((byte) => byte === 0)).toBe(true);
    expect(new TextDecoder().decode(archive.subarray(1536, 1538))).toBe("{}");
    expect(archive.subarray(2560).every((byte) => byte === 0)).toBe(true);
  });

  it("is read by tar as 0600 files in order", () => {
    const folder = mkdtempSync(join(tmpdir(), "velmara-tar-"));
    try {
      const path = join(folder, "bundle.tar");
      writeFileSync(path, tarArchive(FILES));
      const listing = execFileSync("tar", ["-tvf", path], { encoding: "utf8" }).trim().split("\n");
      expect(listing.map((line) => line.split(/\s+/)[0])).toEqual(["-rw-------", "-rw-------", "-rw-------"]);
      expect(listing.map((line) => line.split(/\s+/).at(-1))).toEqual(["outgoing-0.webm", "manifest.json", "stats.json"]);
      expect(listing.map((line) => line.split(/\s+/)[2])).toEqual(["3", "2", "0"]);
    } finally {
      rmSync(folder, { recursive: true, force: true });
    }
  });
});
