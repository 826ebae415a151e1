// The names the page and the desktop program share across the bridge. The program lists the same
// names in clients/desktop-app/commands/page_names.hpp; names.test.ts keeps the two lists equal.

// The program's own commands, reached through invoke.
export const DESKTOP_COMMANDS = {
  answer: "answer",
  hangup: "hangup",
  reject: "reject",
  setHeld: "set_held",
  setMuted: "set_muted",
  sendDtmf: "send_dtmf",
  placeCall: "place_call",
  currentState: "current_state",
  coreVersion: "core_version",
  lastAliveDuringCall: "last_alive_during_call",
  reportSoftphoneState: "report_softphone_state",
  applyShortcutBindings: "apply_shortcut_bindings",
  prepareForUpdateExit: "prepare_for_update_exit",
  readyToQuit: "ready_to_quit",
  configureLine: "configure_line",
  register: "register",
  registrationState: "registration_state",
  unregister: "unregister",
  googleSignIn: "google_sign_in",
  googleSignInCancel: "google_sign_in_cancel",
  saveCallDiagnostics: "save_call_diagnostics",
} as const;

// The host's operations, also reached through invoke; the host refuses any other name containing
// ":". event:listen and event:unlisten are the host's own script's, behind listen and unlisten.
export const HOST_OPERATIONS = {
  appVersion: "app:version",
  appName: "app:name",
  eventListen: "event:listen",
  eventUnlisten: "event:unlisten",
  deepLinkGetCurrent: "deep-link:get-current",
  resourcesClose: "resources:close",
  processRestart: "process:restart",
  updaterCheck: "updater:check",
  updaterDownload: "updater:download",
  updaterInstall: "updater:install",
  updaterDownloadAndInstall: "updater:download-and-install",
} as const;

// The events the program raises to the page.
export const DESKTOP_EVENTS = {
  coreEvent: "core-event",
  registrationState: "registration-state",
  reloadRefused: "reload-refused",
  incomingCallAction: "incoming-call-action",
  quitRequested: "quit-requested",
  deepLinkNewUrl: "deep-link:new-url",
  updaterDownloadProgress: "updater:download-progress",
} as const;
