import { describe, expect, it } from "vitest";
import { isKeptSetting } from "./kept-setting-keys";

describe("which local-storage keys are the person's settings", () => {
  it.each<[string, boolean]>([
    ["velmara.web-app.ringtone.v1", true],
    ["velmara.web-app.connect-tone.v1", true],
    ["velmara.call-audio-devices.v1", true],
    ["velmara.web-app.call-diagnostics.v1", true],
    ["velmara.web-app.debug", true],
    ["velmara.web-app.voice-assist.panel.v1", true],
    ["velmara.settings.connectionDetailsOpen", true],
    ["velmara.web-app.call-detail-section.transcript", true],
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
  ])("%s: %s", (key, expected) => {
    expect(isKeptSetting(key)).toBe(expected);
  });
});
