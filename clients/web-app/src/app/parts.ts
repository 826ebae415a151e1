import { lazyPart } from "@/shared/ui/lazy-part";

// Parts of the signed-in application that are not needed to start the line; their code comes
// once they are shown (after the line has answered, see shared/start-order/line-answered.tsx).

// The presence heartbeat: the application reports itself open once the line has answered.
export const AppPresence = lazyPart(() => import("@/features/presence/components/app-presence").then((m) => m.AppPresence));
export const AppCommands = lazyPart(() => import("@/features/app-commands/components/app-commands").then((m) => m.AppCommands));
export const PreparedCallOffer = lazyPart(() =>
  import("@/features/app-commands/components/prepared-call-offer").then((m) => m.PreparedCallOffer),
);
export const DialIntentsInbox = lazyPart(() => import("@/features/dial-intents/components/dial-intents-inbox").then((m) => m.DialIntentsInbox));
export const CallDetailHost = lazyPart(() => import("@/features/call-details/components/call-detail-dialog").then((m) => m.CallDetailHost));

// The shell's: the call area above every screen and the header's tools beyond the theme and the
// account.
export const CallArea = lazyPart(() => import("./shell/call-area").then((m) => m.CallArea));
export const UpdateControl = lazyPart(() => import("@/features/updates/components/update-control").then((m) => m.UpdateControl));
export const VoiceAssistLauncher = lazyPart(() => import("@/features/voice-assist/components/voice-assist").then((m) => m.VoiceAssistLauncher));
export const VoiceAssistPanel = lazyPart(() => import("@/features/voice-assist/components/voice-assist").then((m) => m.VoiceAssistPanel));
export const DebugToggle = lazyPart(() => import("@/features/debug/components/debug-overlay").then((m) => m.DebugToggle));
export const DebugLine = lazyPart(() => import("./shell/debug-line").then((m) => m.DebugLine));
