import { useCallback } from "react";
import { Outlet, useNavigate } from "react-router";
import { invoke } from "@/shared/desktop/bridge";
import { usePlatform } from "@/shared/platform/platform-context";
import { useSessionState } from "@/shared/session/session-context";
import { browserStorage } from "@/shared/session/session-store";
import { ShortcutProvider, useShortcutHandler } from "@/features/shortcuts/hooks/shortcut-provider";
import { APPLY_SHORTCUT_BINDINGS, type BindingRequest } from "@/features/shortcuts/model/shell-bindings";

const sendBindings = (bindings: BindingRequest[]) => invoke(APPLY_SHORTCUT_BINDINGS, { bindings });
const noCall = () => false;

// Every screen under the user's keyboard map; the provider lives as long as the application.
export function ShortcutsRoot({ callActive = noCall }: { callActive?: () => boolean }) {
  const { session } = useSessionState();
  const { platform } = usePlatform();
  return (
    <ShortcutProvider
      userId={session?.user.id ?? null}
      platform={platform}
      callActive={callActive}
      storage={browserStorage()}
      sendBindings={sendBindings}
    >
      <AppShortcuts />
      <Outlet />
    </ShortcutProvider>
  );
}

function AppShortcuts() {
  const navigate = useNavigate();
  useShortcutHandler("settings.shortcuts", useCallback(() => navigate("/settings/shortcuts"), [navigate]));
  return null;
}
