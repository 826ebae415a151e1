import { describe, expect, it } from "vitest";
import { DEBUG_STORAGE_KEY } from "@/shared/debug/debug-setting";
import { SECTION_KEY_PREFIX } from "@/features/call-details/model/call-detail-text";
import { autoCallKey } from "@/features/dial-intents/model/auto-call-setting";
import { LINE_DETAILS_OPEN_KEY } from "@/features/settings/model/line-details-setting";
import { overridesKey } from "@/features/shortcuts/model/overrides";
import { PANEL_KEY } from "@/features/voice-assist/model/panel-setting";
import { DIAGNOSTICS_STORAGE_KEY } from "@/phone/call-diagnostics/diagnostics-setting";
import { AUDIO_PREFERENCES_KEY } from "@/phone/call-audio/device-lists";
import { CONNECT_TONE_SETTING_KEY, RINGTONE_SETTING_KEY } from "@/phone/call-audio/call-sounds";
import { isKeptSetting } from "./kept-setting-keys";

describe("which local-storage keys are the person's settings", () => {
  it("takes the keys their owners write", () => {
    for (const key of [
      RINGTONE_SETTING_KEY,
      CONNECT_TONE_SETTING_KEY,
      AUDIO_PREFERENCES_KEY,
      DIAGNOSTICS_STORAGE_KEY,
      DEBUG_STORAGE_KEY,
      PANEL_KEY,
      LINE_DETAILS_OPEN_KEY,
      SECTION_KEY_PREFIX + "transcript",
      SECTION_KEY_PREFIX + "voicemail",
      SECTION_KEY_PREFIX + "recording",
      overridesKey("usr_3f9a"),
      autoCallKey("usr_3f9a"),
    ]) {
      expect(isKeptSetting(key), key).toBe(true);
    }
  });

  it.each<[string, boolean]>([
    ["velmara.web-app.ringtone.v1", true],
    ["velmara.web-app.shortcuts.usr_3f9a.v1", true],
    ["velmara.web-app.call-from-links.usr_3f9a.v1", true],
    // Not settings: the session, the page's own notes, and keys only shaped like a setting's.
    ["velmara.web-app.auth-session.v1", false],
    ["velmara.web-app.theme", false],
    ["velmara.web-app.dial-intents-seen.v1", false],
    ["velmara.web-app.call-alerts.prompted.v1", false],
    ["velmara.agentStatus.dismissed.usr_1.2026-01-01T00:00:00Z", false],
    ["velmara.web-app.shortcuts..v1", false],
    ["velmara.web-app.shortcuts.a.b.v1", false],
    ["velmara.web-app.call-detail-section.", false],
    ["velmara.web-app.call-detail-section.Transcript!", false],
    ["velmara.web-app.ringtone.v1 ", false],
    ["velmara.web-app.debug.v1", false],
    ["xvelmara.web-app.debug", false],
  ])("%s: %s", (key, expected) => {
    expect(isKeptSetting(key)).toBe(expected);
  });
});
