import { describe, expect, it } from "vitest";
import { newWorkspace, shown, useBrowser } from "../support/app";
import { FAKE_PROVIDER } from "../support/phone";

// The start of the application carries what the Phone screen needs; every other screen's code
// comes when the screen is first opened.

const browser = useBrowser();

// The scripts the page has asked for, by file name.
function scriptNames(urls: string[]): string[] {
  return urls.map((url) => new URL(url).pathname.split("/").pop() ?? "");
}

describe("loading the application", () => {
  it("loads a screen's code only when the screen is opened, not before the line is ready", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ init: [FAKE_PROVIDER], theme: "light" });
    await app.signIn(users.agent);
    await shown(app.page.getByText("Ready for calls"), 15_000);

    // A signed-in start, as after a restart of the program.
    const scripts: string[] = [];
    app.page.on("request", (request) => {
      if (request.resourceType() === "script") scripts.push(request.url());
    });
    await app.page.reload();
    await shown(app.page.getByText("Ready for calls"), 15_000);
    const beforeReady = scriptNames(scripts);
    expect(beforeReady.some((name) => name.startsWith("index-"))).toBe(true);
    for (const screen of ["sign-in-screen-", "contacts-screen-", "messages-screen-", "voicemail-screen-", "account-screen-", "people-screen-"]) {
      expect(beforeReady.filter((name) => name.startsWith(screen))).toEqual([]);
    }

    await app.page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Contacts" }).click();
    await shown(app.page.getByRole("heading", { name: "Contacts", level: 1 }));
    expect(scriptNames(scripts).some((name) => name.startsWith("contacts-screen-"))).toBe(true);
    expect(app.consoleErrors).toEqual([]);
  });
});
