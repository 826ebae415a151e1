import { useEffect } from "react";
import { listen } from "@/shared/desktop/bridge";
import { usePlatform } from "@/shared/platform/platform-context";
import { useToast } from "@/shared/ui/toast";
import { RELOAD_REFUSED_EVENT, RELOAD_REFUSED_TEXT } from "../model/shell-bindings";

// In the desktop shell: when the menu refuses a reload during a call, a note says why.
export function ReloadRefusedNotice() {
  const { desktopShell } = usePlatform();
  const toast = useToast();
  useEffect(() => {
    if (!desktopShell) return;
    let stop: (() => void) | null = null;
    let left = false;
    listen(RELOAD_REFUSED_EVENT, () => toast.show(RELOAD_REFUSED_TEXT))
      .then((unlisten) => (left ? unlisten() : (stop = unlisten)))
      .catch((error: unknown) => console.warn("[shortcuts] cannot hear refused reloads", error));
    return () => {
      left = true;
      stop?.();
    };
  }, [desktopShell, toast]);
  return null;
}
