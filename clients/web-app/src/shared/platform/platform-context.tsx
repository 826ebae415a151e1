import { createContext, useContext } from "react";
import type { ShellPlatform } from "./shell-platform";

export interface PlatformInfo {
  // Taken once at start: the desktop host's global was on the window.
  desktopShell: boolean;
  platform: ShellPlatform;
}

export const PlatformContext = createContext<PlatformInfo>({
  desktopShell: false,
  platform: { os: "linux", shell: "browser" },
});

export function usePlatform(): PlatformInfo {
  return useContext(PlatformContext);
}
