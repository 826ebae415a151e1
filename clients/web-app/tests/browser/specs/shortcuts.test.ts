import { describe, expect, it } from "vitest";
import { newWorkspace, shown, useBrowser } from "../support/app";
import { type FakeCall, fakeDesktop, fakeDesktopScript } from "../support/fake-desktop";

const browser = useBrowser();

const bindingPayloads = (calls: FakeCall[]) =>
  calls.filter((c) => c.name === "apply_shortcut_bindings").map((c) => c.args?.bindings);

const bindings = (reload: string | null, forceReload: string | null) => [
  { id: "view.reload", accelerator: reload },
  { id: "view.force-reload", accelerator: forceReload },
];

describe("keyboard shortcuts", () => {
  it("records chords in the desktop shell: the menu lets go while recording, conflicts are explained, the shell gets the resolved bindings", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ desktop: fakeDesktopScript({ replies: { "deep-link:get-current": null, "app:version": "0.34.0" } }) });
    const page = app.page;
    const desktop = fakeDesktop(page);
    await app.signIn(users.agent);
    // The map's code comes once the line has answered (here, with no line, at the latest 5 s after the start).
    await expect
      .poll(async () => bindingPayloads(await desktop.calls()).at(-1), { timeout: 10_000 })
      .toEqual(bindings("CmdOrCtrl+R", "CmdOrCtrl+Shift+R"));

    // Search opens with the focus in its field, finds pages (and numbers, which it stages in the dialler).
    await page.keyboard.press("Control+KeyK");
    const search = page.getByRole("combobox", { name: "Search contacts, numbers and pages" });
    await shown(search);
    await page.keyboard.type("call");
    expect(await search.inputValue()).toBe("call");
    await shown(page.getByRole("option", { name: /Settings › Call audio/ }));
    await app.expectAccessible();
    await app.screenshot("search-light");
    await page.keyboard.press("Escape");
    await shown(page.getByRole("heading", { name: "Phone", level: 1 }));

    // Control+/ opens the page from anywhere.
    await page.keyboard.press("Control+Slash");
    await shown(page.getByRole("heading", { name: "Keyboard shortcuts", level: 1 }));
    await shown(page.getByText("Shortcuts for Linux in the Velmara desktop app."));
    const reload = page.getByRole("listitem", { name: "Reload", exact: true });
    const openShortcuts = page.getByRole("listitem", { name: "Open keyboard shortcuts" });
    await shown(reload.getByRole("img", { name: "Control + R" }));

    // While a chord is recorded the desktop menu carries no accelerators; a refused chord says why.
    const before = bindingPayloads(await desktop.calls()).length;
    await openShortcuts.getByRole("button", { name: "Change Open keyboard shortcuts" }).click();
    await shown(page.getByText("Press the new shortcut. Esc cancels, Backspace clears."));
    await expect.poll(async () => bindingPayloads(await desktop.calls()).slice(before)).toEqual([bindings(null, null)]);
    await page.keyboard.press("Control+KeyR");
    await shown(openShortcuts.getByRole("alert").filter({ hasText: "Already used by Reload." }));
    await page.keyboard.press("Shift+KeyA");
    await shown(openShortcuts.getByRole("alert").filter({ hasText: "Add Ctrl, Alt or Shift, or use a function key." }));
    await page.keyboard.press("Meta+KeyK");
    await shown(openShortcuts.getByRole("alert").filter({ hasText: "Use Ctrl, Alt or Shift." }));
    await page.keyboard.press("Control+KeyC");
    await shown(openShortcuts.getByRole("alert").filter({ hasText: "Reserved by Linux." }));
    await app.screenshot("shortcuts-recording-light");
    await page.keyboard.press("Escape");
    await expect.poll(async () => bindingPayloads(await desktop.calls()).slice(before)).toEqual([
      bindings(null, null),
      bindings("CmdOrCtrl+R", "CmdOrCtrl+Shift+R"),
    ]);

    // Reload loses its chord, Open keyboard shortcuts takes it, Reload is reset: the override keeps
    // the chord, Reload is left without one and says why.
    await reload.getByRole("button", { name: "Change Reload" }).click();
    await page.keyboard.press("Backspace");
    await shown(reload.getByText("Not set"));
    await openShortcuts.getByRole("button", { name: "Change Open keyboard shortcuts" }).click();
    await page.keyboard.press("Control+KeyR");
    await shown(openShortcuts.getByRole("img", { name: "Control + R" }));
    await reload.getByRole("button", { name: "Reset Reload" }).click();
    await shown(reload.getByText("Its shortcut is taken by Open keyboard shortcuts. Choose another one."));
    await shown(reload.getByText("Not set"));
    await shown(openShortcuts.getByText("Customized"));
    await expect.poll(async () => bindingPayloads(await desktop.calls()).at(-1)).toEqual(bindings(null, "CmdOrCtrl+Shift+R"));
    const payloads = bindingPayloads(await desktop.calls()).slice(before);
    // Every payload sent while a chord was being recorded held no accelerator.
    expect(payloads.filter((p) => JSON.stringify(p) === JSON.stringify(bindings(null, null)))).toHaveLength(3);
    expect(JSON.parse(await page.evaluate((id) => localStorage.getItem(`velmara.web-app.shortcuts.${id}.v1`) ?? "null", users.agent.id))).toEqual({
      version: 1,
      byOs: { linux: { "settings.shortcuts": "CmdOrCtrl+R" } },
    });
    await app.expectAccessible();
    await app.screenshot("shortcuts-conflict-light");

    await page.getByRole("button", { name: "Reset all to defaults" }).click();
    await expect.poll(async () => bindingPayloads(await desktop.calls()).at(-1)).toEqual(bindings("CmdOrCtrl+R", "CmdOrCtrl+Shift+R"));
    await shown(reload.getByRole("img", { name: "Control + R" }));
    expect(await page.getByRole("button", { name: "Reset all to defaults" }).isDisabled()).toBe(true);
  });

  it("leaves a bare function key inside a field to the field, and runs it elsewhere", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ theme: "dark" });
    const page = app.page;
    await app.signIn(users.agent);
    await page.evaluate((id) => {
      localStorage.setItem(`velmara.web-app.shortcuts.${id}.v1`, JSON.stringify({ version: 1, byOs: { linux: { "settings.shortcuts": "F6" } } }));
    }, users.agent.id);
    await page.reload();
    await shown(page.getByRole("heading", { name: "Phone", level: 1 }));
    await page.getByRole("button", { name: "Sign out" }).focus();
    // A field of the page: the dialler's number once the Phone screen has one, else any input.
    await page.evaluate(() => {
      const input = document.createElement("input");
      input.setAttribute("aria-label", "Scratch field");
      document.querySelector("main")?.append(input);
    });
    await page.getByLabel("Scratch field").focus();
    await page.keyboard.press("F6");
    await page.waitForTimeout(300);
    expect(new URL(page.url()).pathname).toBe("/phone");
    await page.getByRole("button", { name: "Sign out" }).focus();
    await page.evaluate(() => document.querySelector("[aria-label='Scratch field']")?.remove());
    await page.keyboard.press("F6");
    await page.waitForURL(/\/settings\/shortcuts$/);
    await shown(page.getByText("Reload shortcuts are available in the Velmara desktop app."));
    await shown(page.getByText("Shortcuts for Linux in the browser."));
    await app.expectAccessible();
    await app.screenshot("shortcuts-browser-dark");
  });
});
