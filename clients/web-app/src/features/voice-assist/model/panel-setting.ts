import { z } from "zod/mini";

// Whether the Voice Assist panel is open, kept across starts.
export const PANEL_KEY = "velmara.web-app.voice-assist.panel.v1";
const panelSchema = z.object({ open: z.boolean() });

export function readPanelOpen(storage: Storage | null): boolean {
  try {
    const raw = storage?.getItem(PANEL_KEY);
    const parsed = raw ? panelSchema.safeParse(JSON.parse(raw)) : null;
    return parsed?.success ? parsed.data.open : false;
  } catch {
    return false;
  }
}

export function writePanelOpen(storage: Storage | null, open: boolean): void {
  try {
    storage?.setItem(PANEL_KEY, JSON.stringify({ open }));
  } catch {
    // Storage refused: the panel just won't reopen by itself.
  }
}

// The panel belongs to the user who opened it: it does not stay open for the next one.
export function clearVoiceAssistPanel(storage: Pick<Storage, "removeItem"> | null): void {
  try {
    storage?.removeItem(PANEL_KEY);
  } catch {
    // Storage refused: nothing was kept either.
  }
}

// Only paths of this application, never an address elsewhere.
export function safeAppPath(path: string): string | null {
  return /^\/(?!\/)[A-Za-z0-9/_-]*$/.test(path) ? path : null;
}

export const MAX_RECORDING_MS = 30_000;

export function blobToBase64(bytes: ArrayBuffer): string {
  const view = new Uint8Array(bytes);
  let binary = "";
  for (let i = 0; i < view.length; i += 0x8000) binary += String.fromCharCode(...view.subarray(i, i + 0x8000));
  return btoa(binary);
}
