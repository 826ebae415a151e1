// The local-storage keys that hold what the person chose, which the durable store keeps a copy of.
// Written out here rather than imported: their owners' modules stay out of the start-up code (the
// keys' test keeps both in step). The theme keeps its own copy; the session is the session store's;
// what the page only notes for itself (lists seen, prompts asked, dismissed reminders, local recent
// calls) is not a setting.
export const KEPT_SETTING_KEYS: readonly string[] = [
  "velmara.web-app.ringtone.v1",
  "velmara.web-app.connect-tone.v1",
  "velmara.call-audio-devices.v1",
  "velmara.web-app.call-diagnostics.v1",
  "velmara.web-app.debug",
  "velmara.web-app.voice-assist.panel.v1",
  "velmara.settings.connectionDetailsOpen",
];
// Keys with a part in them: a section of the call details, a user's shortcuts, whether a user's
// confirmed call links call by themselves.
export const KEPT_SETTING_PATTERNS: readonly RegExp[] = [
  /^velmara\.web-app\.call-detail-section\.[a-z-]{1,40}$/,
  /^velmara\.web-app\.shortcuts\.[\w-]{1,80}\.v1$/,
  /^velmara\.web-app\.call-from-links\.[\w-]{1,80}\.v1$/,
];

export function isKeptSetting(key: string): boolean {
  return KEPT_SETTING_KEYS.includes(key) || KEPT_SETTING_PATTERNS.some((pattern) => pattern.test(key));
}
