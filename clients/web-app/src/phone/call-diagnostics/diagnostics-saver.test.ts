// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { DOWNLOAD_LINK_ID, saveCallDiagnostics } from "./diagnostics-saver";

const bundle = {
  folder: "2026-12-14T22-04-28-123Z-telnyx-1",
  files: [
    { name: "manifest.json", bytes: new TextEncoder().encode("{}") },
    { name: "stats.json", bytes: new TextEncoder().encode("{}") },
  ],
};

function deps(desktopShell: boolean, invokeRaw: (name: string, body: Uint8Array) => Promise<unknown>) {
  let next = 0;
  const urls = { createObjectURL: vi.fn(() => `blob:test/${(next += 1)}`), revokeObjectURL: vi.fn() };
  const log = { warn: vi.fn() };
  return { desktopShell, invokeRaw: vi.fn(invokeRaw), document, urls, log };
}

describe("saving a call's diagnostics", () => {
  it("hands the body to the desktop program and offers no download", async () => {
    const d = deps(true, async () => "/data/call-diagnostics/x");
    expect(await saveCallDiagnostics(bundle, d)).toBe("saved");
    expect(d.invokeRaw).toHaveBeenCalledTimes(1);
    const [name, body] = d.invokeRaw.mock.calls[0]!;
    expect(name).toBe("save_call_diagnostics");
    expect(new DataView(body.buffer).getUint32(0)).toBe(body.length - 4 - 4);
    expect(document.getElementById(DOWNLOAD_LINK_ID)).toBeNull();
  });

  it("offers the tar when the program refuses, and keeps only the newest link", async () => {
    const d = deps(true, async () => {
      throw "diagnostics bundle exceeds 26 MiB";
    });
    expect(await saveCallDiagnostics(bundle, d)).toBe("download");
    expect(d.log.warn).toHaveBeenCalledWith("[call-diagnostics] native save failed; offering download", "diagnostics bundle exceeds 26 MiB");
    const first = document.getElementById(DOWNLOAD_LINK_ID) as HTMLAnchorElement;
    expect(first.textContent).toBe("Download call audio diagnostics");
    expect(first.getAttribute("aria-live")).toBe("polite");
    expect(first.download).toBe(`${bundle.folder}.tar`);
    expect(first.getAttribute("href")).toBe("blob:test/1");

    await saveCallDiagnostics({ ...bundle, folder: "second" }, { ...d, desktopShell: false });
    expect(d.urls.revokeObjectURL).toHaveBeenCalledWith("blob:test/1");
    const links = document.querySelectorAll(`#${DOWNLOAD_LINK_ID}`);
    expect(links).toHaveLength(1);
    expect((links[0] as HTMLAnchorElement).download).toBe("second.tar");
    expect(d.invokeRaw).toHaveBeenCalledTimes(1);
    links[0]!.remove();
  });
});
