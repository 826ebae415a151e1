import { useCallback } from "react";
import { Outlet, useNavigate } from "react-router";
import { invoke } from "@/shared/desktop/bridge";
import { usePlatform } from "@/shared/platform/platform-context";
import { useSessionState } from "@/shared/session/session-context";
import { browserStorage } from "@/shared/session/session-store";
import { useTelephony } from "@/phone/telephony/telephony-context";
import { isActiveCall } from "@/phone/telephony/types";
import { ReloadRefusedNotice } from "@/features/shortcuts/components/reload-refused-notice";
import { ShortcutProvider, useShortcutHandler } from "@/features/shortcuts/hooks/shortcut-provider";
import { APPLY_SHORTCUT_BINDINGS, type BindingRequest } from "@/features/shortcuts/model/shell-bindings";

const sendBindings = (bindings: BindingRequest[]) => invoke(APPLY_SHORTCUT_BINDINGS, { bindings });

// Every screen under the user's keyboard map; the provider lives as long as the application.
export function ShortcutsRoot() {
  const { session } = useSessionState();
  const { platform } = usePlatform();
  const { controller } = useTelephony();
  const callActive = useCallback(() => isActiveCall(controller.getState().call), [controller]);
  return (
    <ShortcutProvider
      userId={session?.user.id ?? null}
      platform={platform}
      callActive={callActive}
      storage={browserStorage()}
      sendBindings={sendBindings}
    >
      <AppShortcuts />
      <ReloadRefusedNotice />
      <Outlet />
    </ShortcutProvider>
  );
}

function AppShortcuts() {
  const navigate = useNavigate();
  useShortcutHandler("settings.shortcuts", useCallback(() => navigate("/settings/shortcuts"), [navigate]));
  return null;
}
