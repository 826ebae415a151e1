// Saves a finished call's diagnostics: in the desktop shell as one body through the program's
// save_call_diagnostics command (it writes a folder of its own); outside the shell, or when the
// program refuses, as a link that downloads a tar archive of the same files.

import { DESKTOP_COMMANDS } from "@/contracts/desktop-bridge/names";
import { type DiagnosticsFile, diagnosticsBody, diagnosticsFolderName } from "./diagnostics-body";
import { tarArchive } from "./tar-archive";
import "./call-diagnostics.css";

export const SAVE_COMMAND = DESKTOP_COMMANDS.saveCallDiagnostics;
export const DOWNLOAD_LINK_ID = "call-diagnostics-download";
export const DOWNLOAD_LINK_TEXT = "Download call audio diagnostics";

export interface DiagnosticsBundle {
  folder: string;
  files: DiagnosticsFile[];
}

export interface DiagnosticsSaverDeps {
  desktopShell: boolean;
  invokeRaw(name: string, body: Uint8Array): Promise<unknown>;
  document: Document;
  urls?: Pick<typeof URL, "createObjectURL" | "revokeObjectURL">;
  log?: Pick<Console, "warn">;
  /** The program could not write the bundle (its text: a full disk, for one). */
  onSaveFailed?(error: unknown): void;
}

export type SaveOutcome = "saved" | "download";

// The name of a failure: an error's name, else the text of a rejection that is a string.
export function failureName(error: unknown): string {
  if (error instanceof Error || error instanceof DOMException) return error.name;
  return typeof error === "string" ? error : String(error);
}

export async function saveCallDiagnostics(bundle: DiagnosticsBundle, deps: DiagnosticsSaverDeps): Promise<SaveOutcome> {
  if (deps.desktopShell) {
    try {
      await deps.invokeRaw(SAVE_COMMAND, diagnosticsBody(bundle.folder, bundle.files));
      return "saved";
    } catch (error) {
      (deps.log ?? console).warn("[call-diagnostics] native save failed; offering download", failureName(error));
      deps.onSaveFailed?.(error);
    }
  }
  offerDownload(bundle, deps);
  return "download";
}

function offerDownload(bundle: DiagnosticsBundle, deps: DiagnosticsSaverDeps): void {
  const doc = deps.document;
  const urls = deps.urls ?? URL;
  const previous = doc.getElementById(DOWNLOAD_LINK_ID);
  if (previous) {
    const href = previous.getAttribute("href");
    if (href) urls.revokeObjectURL(href);
    previous.remove();
  }
  const archive = tarArchive(bundle.files);
  const link = doc.createElement("a");
  link.id = DOWNLOAD_LINK_ID;
  link.textContent = DOWNLOAD_LINK_TEXT;
  link.setAttribute("aria-live", "polite");
  link.download = `${bundle.folder}.tar`;
  link.href = urls.createObjectURL(new Blob([archive], { type: "application/x-tar" }));
  doc.body.appendChild(link);
}

// The recorder's files as the body lists them: the recordings in the order they started, then
// "manifest.json" and "stats.json".
export async function deliverCallDiagnostics(
  files: { manifest: { callId?: unknown; startedAt?: unknown }; stats: unknown; files: Array<{ name: string; blob: Blob }> },
  deps: DiagnosticsSaverDeps,
): Promise<SaveOutcome> {
  const json = (value: unknown) => new TextEncoder().encode(JSON.stringify(value));
  const recordings = await Promise.all(files.files.map(async (file) => ({ name: file.name, bytes: new Uint8Array(await file.blob.arrayBuffer()) })));
  const folder = diagnosticsFolderName(String(files.manifest.startedAt ?? ""), String(files.manifest.callId ?? ""));
  return saveCallDiagnostics(
    { folder, files: [...recordings, { name: "manifest.json", bytes: json(files.manifest) }, { name: "stats.json", bytes: json(files.stats) }] },
    deps,
  );
}
