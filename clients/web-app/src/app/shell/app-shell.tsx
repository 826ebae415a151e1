import { LogOut, Moon, Sun } from "lucide-react";
import { useMemo, useState, useSyncExternalStore } from "react";
import { Outlet, useLocation } from "react-router";
import { useNavigate } from "@/shared/router/use-navigate";
import { gatePasses } from "@/shared/access/gates";
import { useAccess } from "@/shared/access/use-access";
import { useSessionState, useSessionStore } from "@/shared/session/session-context";
import { type Theme, applyTheme, currentTheme, keepTheme, subscribeTheme } from "@/shared/theme/theme";
import { StorageNotice, usePageStorage } from "@/shared/storage/storage-context";
import { IconButton } from "@/shared/ui/button";
import { ConfirmDialog } from "@/shared/ui/confirm-dialog";
import { END_CALL_AND_SIGN_OUT_LABEL, SIGN_OUT_ENDS_CALL_TEXT, signOutEndingCall } from "@/features/auth/model/sign-out";
import { useCallReporter } from "@/features/call-reports/hooks/call-reporter-provider";
import { NavRail } from "@/features/navigation/components/nav-rail";
import { matchEntry } from "@/features/navigation/model/registry";
import { visibleEntries } from "@/features/navigation/model/visibility";
import { SETTINGS_PAGES } from "@/features/settings/model/settings-pages";
import { Omnibar } from "@/features/shortcuts/components/omnibar";
import { useVoiceAssistPanel } from "@/features/voice-assist/hooks/use-voice-assist-panel";
import { useCallState, useTelephony } from "@/phone/telephony/telephony-context";
import { isActiveCall } from "@/phone/telephony/types";
import { ScreenFrame } from "../lazy-screen";
import { ConnectionNotice } from "./connection-notice";
import { CallArea, DebugLine, DebugToggle, UpdateControl, VoiceAssistLauncher, VoiceAssistPanel } from "../parts";
import { useLineAnswered } from "@/shared/start-order/line-answered";
import "./app-shell.css";

// The signed-in application: navigation rail, header, and the open screen. A call, once there is
// one, stays in view above every screen (the call stage slot).
export function AppShell() {
  const { plan, permissions } = useAccess();
  const entries = plan.ready ? visibleEntries({ plan: plan.values, permissions }) : [];
  const location = useLocation();
  const area = matchEntry(location.pathname)?.label ?? (location.pathname === "/more" ? "More" : "");
  const preview = plan.ready && gatePasses("preview", plan.values, permissions);
  // What search can open: the rail's entries and the settings pages this user may see.
  const pages = useMemo(
    () => [
      ...entries.map((e) => ({ label: e.label, path: e.path })),
      ...SETTINGS_PAGES.filter((p) => gatePasses(p.gate, plan.values, permissions) && (!p.permission || permissions.has(p.permission))).map(
        (p) => ({ label: `Settings › ${p.label}`, path: p.path }),
      ),
    ],
    [entries, plan.values, permissions],
  );
  const [assistOpen, setAssistOpen] = useVoiceAssistPanel();
  const { call } = useCallState();
  const later = useLineAnswered() || isActiveCall(call);
  return (
    <div className="app-shell">
      <a className="app-shell__skip" href="#main-content">
        Skip to content
      </a>
      <NavRail entries={entries} />
      <div className="app-shell__main">
        <header className="app-header">
          <p className="app-header__area">{area}</p>
          <div className="app-header__tools">
            {preview && later ? <VoiceAssistLauncher open={assistOpen} onToggle={() => setAssistOpen(!assistOpen)} /> : null}
            {preview && later ? <DebugToggle /> : null}
            {later ? <UpdateControl /> : null}
            <ThemeToggle />
            <AccountMenu />
          </div>
        </header>
        <div className="app-shell__call-stage" id="call-stage">
          <StorageNotice />
          <ConnectionNotice />
          {later ? <CallArea /> : null}
        </div>
        <div className="app-shell__body">
          <main className="app-shell__content" id="main-content" tabIndex={-1}>
            <ScreenFrame>
              <Outlet />
            </ScreenFrame>
          </main>
          {preview && later && assistOpen ? <VoiceAssistPanel onClose={() => setAssistOpen(false)} /> : null}
        </div>
      </div>
      {preview && later ? <DebugLine /> : null}
      <Omnibar pages={pages} />
    </div>
  );
}

function ThemeToggle() {
  const { durable } = usePageStorage();
  // The start may still bring the durable store's theme.
  const theme = useSyncExternalStore(subscribeTheme, () => currentTheme());
  const next: Theme = theme === "dark" ? "light" : "dark";
  return (
    <IconButton
      label={next === "dark" ? "Switch to dark theme" : "Switch to light theme"}
      icon={next === "dark" ? <Moon /> : <Sun />}
      onClick={() => {
        applyTheme(next);
        void keepTheme(durable, next);
      }}
    />
  );
}

function AccountMenu() {
  const store = useSessionStore();
  const navigate = useNavigate();
  const { session } = useSessionState();
  const { controller } = useTelephony();
  const { settle } = useCallReporter();
  const [asking, setAsking] = useState(false);
  const user = session?.user;
  const name = user?.name || user?.email || "Signed in";
  const signOut = () => {
    // The sign-in screen stands at home, not on this user's last page.
    navigate("/", { replace: true });
    store.end("signed_out");
  };
  return (
    <div className="app-header__account">
      <span className="app-header__user" title={user?.email}>
        {name}
      </span>
      <IconButton
        label="Sign out"
        icon={<LogOut />}
        onClick={() => (isActiveCall(controller.getState().call) ? setAsking(true) : signOut())}
      />
      <ConfirmDialog
        open={asking}
        title="Sign out?"
        confirmLabel={END_CALL_AND_SIGN_OUT_LABEL}
        onConfirm={() =>
          signOutEndingCall({
            callActive: () => isActiveCall(controller.getState().call),
            hangup: () => controller.hangup(),
            reportsSettled: settle,
            endSession: signOut,
            setTimeout: (callback, ms) => window.setTimeout(callback, ms),
            warn: (message, detail) => console.warn(message, detail),
          })
        }
        onClose={() => setAsking(false)}
      >
        {SIGN_OUT_ENDS_CALL_TEXT}
      </ConfirmDialog>
    </div>
  );
}
