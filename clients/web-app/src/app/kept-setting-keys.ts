// The local-storage keys that hold what the person chose, which the durable store keeps a copy of:
// the ringtone and the connect tone, the audio devices, the call diagnostics and the debug tools,
// the Voice Assist panel, the line's connection details, each section of the call details, and a
// user's shortcuts and whether their confirmed call links call by themselves. Written out here
// rather than imported: their owners' modules stay out of the start-up code (the keys' test keeps
// both in step). The theme keeps its own copy; the session is the session store's; what the page
// only notes for itself (lists seen, prompts asked, dismissed reminders, local recent calls) is not
// a setting.
const KEPT_SETTING =
  /^velmara\.(web-app\.(ringtone|connect-tone|call-diagnostics|voice-assist\.panel|(shortcuts|call-from-links)\.[\w-]{1,80})\.v1|call-audio-devices\.v1|web-app\.debug|settings\.connectionDetailsOpen|web-app\.call-detail-section\.[a-z-]{1,40})$/;

export function isKeptSetting(key: string): boolean {
  return KEPT_SETTING.test(key);
}
