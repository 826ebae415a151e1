import { z } from "zod/mini";

// The user's own chords, per system: action id → canonical text, or null for no chord.
const chordsSchema = z.record(z.string(), z.nullable(z.string()));

export const shortcutOverridesSchema = z.object({
  version: z.literal(1),
  byOs: z.object({
    mac: z.optional(chordsSchema),
    windows: z.optional(chordsSchema),
    linux: z.optional(chordsSchema),
  }),
});

export type ShortcutOverrides = z.infer<typeof shortcutOverridesSchema>;

export const NO_OVERRIDES: ShortcutOverrides = { version: 1, byOs: {} };

export function overridesKey(userId: string): string {
  return `velmara.web-app.shortcuts.${userId}.v1`;
}

type Storage = Pick<globalThis.Storage, "getItem" | "setItem">;

// Anything stored that is not this shape (another version, broken JSON) counts as no overrides.
export function readOverrides(storage: Storage | null, userId: string): ShortcutOverrides {
  let text: string | null = null;
  try {
    text = storage?.getItem(overridesKey(userId)) ?? null;
  } catch {
    return NO_OVERRIDES;
  }
  if (!text) return NO_OVERRIDES;
  try {
    const parsed = shortcutOverridesSchema.safeParse(JSON.parse(text));
    return parsed.success ? parsed.data : NO_OVERRIDES;
  } catch {
    return NO_OVERRIDES;
  }
}

export function writeOverrides(storage: Storage | null, userId: string, overrides: ShortcutOverrides): void {
  try {
    storage?.setItem(overridesKey(userId), JSON.stringify(overrides));
  } catch {
    // Full or refused storage: the change lives for this page only.
  }
}
