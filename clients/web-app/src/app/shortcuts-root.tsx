import { useCallback, useEffect, useRef, useState } from "react";
import { Outlet } from "react-router";
import { useNavigate } from "@/shared/router/use-navigate";
import { invoke } from "@/shared/desktop/bridge";
import { usePlatform } from "@/shared/platform/platform-context";
import { useSessionState } from "@/shared/session/session-context";
import { browserStorage } from "@/shared/session/session-store";
import { useLineAnswered } from "@/shared/start-order/line-answered";
import { lazyPart } from "@/shared/ui/lazy-part";
import { useTelephony } from "@/phone/telephony/telephony-context";
import { isActiveCall } from "@/phone/telephony/types";
import { type Shortcuts, ShortcutsContext, useShortcutHandler } from "@/features/shortcuts/hooks/shortcut-context";
import type { BindingRequest } from "@/features/shortcuts/model/shell-bindings";
import { DESKTOP_COMMANDS } from "@/contracts/desktop-bridge/names";

// The keyboard map's code and the note on a refused reload come once the line has answered.
const ShortcutEngine = lazyPart(() => import("@/features/shortcuts/hooks/shortcut-provider").then((m) => m.ShortcutEngine));
const ReloadRefusedNotice = lazyPart(() => import("@/features/shortcuts/components/reload-refused-notice").then((m) => m.ReloadRefusedNotice));

const sendBindings = (bindings: BindingRequest[]) => invoke(DESKTOP_COMMANDS.applyShortcutBindings, { bindings });

interface Engine {
  shortcuts: Shortcuts;
  dispatchKey(event: KeyboardEvent): void;
}

// Every screen under the user's keyboard map; the map lives as long as the application. Keys
// pressed before its code came are held and dispatched once it is there.
export function ShortcutsRoot() {
  const { session } = useSessionState();
  const { platform } = usePlatform();
  const { controller } = useTelephony();
  const callActive = useCallback(() => isActiveCall(controller.getState().call), [controller]);
  const lineAnswered = useLineAnswered();
  const [engine, setEngine] = useState<Engine | null>(null);
  // Every key goes to the engine; until its code has come, keys are held for it.
  const dispatch = useRef<Engine["dispatchKey"] | null>(null);
  const held = useRef<KeyboardEvent[]>([]);
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => (dispatch.current ? dispatch.current(event) : void held.current.push(event));
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, []);
  // After the page's parts have registered their handlers with the map (their effects run first).
  useEffect(() => {
    dispatch.current = engine?.dispatchKey ?? null;
    if (engine) for (const event of held.current.splice(0)) engine.dispatchKey(event);
  }, [engine]);
  return (
    <ShortcutsContext.Provider value={engine?.shortcuts ?? null}>
      {lineAnswered ? (
        <>
          <ShortcutEngine
            userId={session?.user.id ?? null}
            platform={platform}
            callActive={callActive}
            storage={browserStorage()}
            sendBindings={sendBindings}
            publish={setEngine}
          />
          <ReloadRefusedNotice />
        </>
      ) : null}
      <AppShortcuts />
      <Outlet />
    </ShortcutsContext.Provider>
  );
}

function AppShortcuts() {
  const navigate = useNavigate();
  useShortcutHandler("settings.shortcuts", useCallback(() => navigate("/settings/shortcuts"), [navigate]));
  return null;
}
