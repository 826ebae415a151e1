import { describe, expect, it } from "vitest";
import { detectShellPlatform } from "./shell-platform";

describe("ShellPlatform", () => {
  it.each([
    ["user-agent data first", { userAgentData: { platform: "macOS" }, platform: "Win32" }, "mac"],
    ["the navigator platform next", { platform: "Win32", userAgent: "X11; Linux" }, "windows"],
    ["an iPad", { platform: "iPad" }, "mac"],
    ["an iPhone in the user agent", { userAgent: "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)" }, "mac"],
    ["Linux", { platform: "Linux x86_64" }, "linux"],
    ["nothing known", {}, "linux"],
  ])("%s", (_name, nav, os) => {
    expect(detectShellPlatform(nav, false).os).toBe(os);
  });

  it("names the shell", () => {
    expect(detectShellPlatform({}, true).shell).toBe("desktop");
    expect(detectShellPlatform({}, false).shell).toBe("browser");
  });
});
