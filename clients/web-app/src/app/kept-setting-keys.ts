import { DEBUG_STORAGE_KEY } from "@/shared/debug/debug-setting";
import { SECTION_KEY_PREFIX } from "@/features/call-details/model/call-detail-text";
import { autoCallKey } from "@/features/dial-intents/model/auto-call-setting";
import { LINE_DETAILS_OPEN_KEY } from "@/features/settings/model/line-details-setting";
import { overridesKey } from "@/features/shortcuts/model/overrides";
import { PANEL_KEY } from "@/features/voice-assist/model/panel-setting";
import { DIAGNOSTICS_STORAGE_KEY } from "@/phone/call-diagnostics/diagnostics-setting";
import { AUDIO_PREFERENCES_KEY } from "@/phone/call-audio/device-lists";
import { CONNECT_TONE_SETTING_KEY, RINGTONE_SETTING_KEY } from "@/phone/call-audio/call-sounds";

// The local-storage keys that hold what the person chose, which the durable store keeps a copy of.
// The theme keeps its own copy; the session is the session store's; what the page only notes for
// itself (lists seen, prompts asked, dismissed reminders, local recent calls) is not a setting.
const SETTINGS = new Set([
  RINGTONE_SETTING_KEY,
  CONNECT_TONE_SETTING_KEY,
  AUDIO_PREFERENCES_KEY,
  DIAGNOSTICS_STORAGE_KEY,
  DEBUG_STORAGE_KEY,
  PANEL_KEY,
  LINE_DETAILS_OPEN_KEY,
]);

// A user's own settings: the key their owner makes for a user id, with the id's place left open.
const USER_ID = /^[A-Za-z0-9_-]{1,80}$/;
const PER_USER = [overridesKey, autoCallKey].map((keyFor) => {
  const [before = "", after = ""] = keyFor("\u0000").split("\u0000");
  return { before, after };
});
const SECTION = /^[a-z-]{1,40}$/;

export function isKeptSetting(key: string): boolean {
  if (SETTINGS.has(key)) return true;
  if (key.startsWith(SECTION_KEY_PREFIX) && SECTION.test(key.slice(SECTION_KEY_PREFIX.length))) return true;
  return PER_USER.some(
    ({ before, after }) =>
      key.length > before.length + after.length &&
      key.startsWith(before) &&
      key.endsWith(after) &&
      USER_ID.test(key.slice(before.length, key.length - after.length)),
  );
}
