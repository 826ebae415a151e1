// Where the front-end runs: the operating system and whether it is inside the desktop shell.
export interface ShellPlatform {
  os: "mac" | "windows" | "linux";
  shell: "desktop" | "browser";
}

interface NavigatorLike {
  userAgentData?: { platform?: string } | undefined;
  platform?: string;
  userAgent?: string;
}

function platformText(nav: NavigatorLike): string {
  const fromData = nav.userAgentData?.platform;
  if (fromData) return fromData;
  if (nav.platform) return nav.platform;
  return nav.userAgent ?? "";
}

export function detectShellPlatform(nav: NavigatorLike, desktopShell: boolean): ShellPlatform {
  const text = platformText(nav).toLowerCase();
  const os = /mac|iphone|ipad/.test(text) ? "mac" : text.includes("win") ? "windows" : "linux";
  return { os, shell: desktopShell ? "desktop" : "browser" };
}
