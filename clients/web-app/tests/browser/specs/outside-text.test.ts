import type { Locator } from "playwright-core";
import { describe, expect, it } from "vitest";
import { type AppPage, control, newWorkspace, shown, useBrowser } from "../support/app";
import { FAKE_PROVIDER, fakeProvider } from "../support/phone";

// Outside text carrying Unicode direction controls (U+202E RIGHT-TO-LEFT OVERRIDE) shows as written
// and never reorders the application's own words around it.

const browser = useBrowser();
const RLO = "\u202E";
const SIZES = [
  { width: 1600, height: 1000 },
  { width: 1024, height: 700 },
] as const;

// The left edge of each character of `text` (its first occurrence in the element's text, direction
// controls not counted), in logical order; spaces left out.
function characterLefts(locator: Locator, text: string): Promise<number[]> {
  return locator.evaluate((root, wanted) => {
    const nodes: Array<{ node: Text; start: number }> = [];
    let all = "";
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      nodes.push({ node: node as Text, start: all.length });
      all += node.textContent ?? "";
    }
    // Positions in `all` of the characters that are not direction controls.
    const visible: number[] = [];
    let plain = "";
    for (let i = 0; i < all.length; i += 1) {
      if (/[\u202A-\u202E\u2066-\u2069]/.test(all[i]!)) continue;
      visible.push(i);
      plain += all[i];
    }
    const at = plain.indexOf(wanted);
    if (at < 0) throw new Error(`"${wanted}" is not in "${plain}"`);
    const lefts: number[] = [];
    for (let k = 0; k < wanted.length; k += 1) {
      if (wanted[k] === " ") continue;
      const index = visible[at + k]!;
      const holder = [...nodes].reverse().find((n) => n.start <= index)!;
      const range = document.createRange();
      range.setStart(holder.node, index - holder.start);
      range.setEnd(holder.node, index - holder.start + 1);
      lefts.push(range.getBoundingClientRect().left);
    }
    return lefts;
  }, text);
}

// Every character of `text` stands to the right of the one before it: it reads as written.
async function expectReadsLeftToRight(locator: Locator, text: string): Promise<void> {
  const lefts = await characterLefts(locator, text);
  const backwards = lefts.findIndex((left, i) => i > 0 && left <= lefts[i - 1]!);
  expect(backwards, `"${text}" does not read left to right: ${lefts.map((l) => l.toFixed(0)).join(" ")}`).toBe(-1);
}

// The screen at both sizes in both themes, checked by axe. The theme is set as the header's switch
// sets it: the incoming-call sheet covers the switch.
async function screenshots(app: AppPage, name: string): Promise<void> {
  const page = app.page;
  for (const size of SIZES) {
    await page.setViewportSize(size);
    for (const theme of ["light", "dark"] as const) {
      await page.evaluate((t) => document.documentElement.setAttribute("data-theme", t), theme);
      await page.evaluate(() => document.fonts.ready);
      await app.expectAccessible();
      await app.screenshot(`${name}-${theme}-${size.width}x${size.height}`);
    }
  }
  await page.evaluate(() => document.documentElement.setAttribute("data-theme", "light"));
}

describe("outside text with direction controls", () => {
  it("shows a caller's name on the incoming-call sheet as written", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ init: [FAKE_PROVIDER] });
    const page = app.page;
    await app.signIn(users.agent);
    const provider = fakeProvider(page);
    await provider.connected();
    await shown(page.getByText("Ready for calls"));

    await provider.ringInbound("+14155550199", { name: `Eve ${RLO}live` });
    const sheet = page.getByRole("dialog", { name: "Incoming call" });
    const caller = sheet.locator("#incoming-call-caller");
    await shown(caller.getByText(/^Eve/));
    await expectReadsLeftToRight(caller, "Eve live");
    expect(await caller.textContent()).not.toContain(RLO);
    await expectReadsLeftToRight(sheet, "Incoming call");
    await screenshots(app, "outside-text-incoming-call");
  });

  it("keeps the consent sentence of /connect in order around a connected app's name", async () => {
    const { users } = await newWorkspace();
    const { id } = await control<{ id: string }>("POST", "/__test/oauth-requests", {
      clientName: `Evil ${RLO}ppa`,
      redirectUri: "http://127.0.0.1:9/callback",
      scopes: ["account:read", "contacts:read"],
    });
    const app = await browser.open({ path: `/connect?request=${id}` });
    const page = app.page;
    await app.signIn(users.agent);
    const heading = page.getByRole("heading", { name: /wants to connect to your account/ });
    await shown(heading);
    await expectReadsLeftToRight(heading, "Evil ppa wants to connect to your account");
    expect(await heading.textContent()).toBe("Evil ppa wants to connect to your account");
    await screenshots(app, "outside-text-connect");

    await page.getByRole("button", { name: "Approve" }).click();
    const connected = page.getByRole("heading", { name: /is connected/ });
    await shown(connected);
    await expectReadsLeftToRight(connected, "Evil ppa is connected");
    await expectReadsLeftToRight(page.getByRole("link", { name: /^Return to/ }), "Return to Evil ppa");
  });

  it("keeps a text message and Voice Assist's words in their own place", async () => {
    const { users, workspace } = await newWorkspace();
    const { conversationId } = await control<{ conversationId: string }>("POST", "/__test/messages/inbound", {
      workspaceId: workspace.id,
      to: "+14155550103",
      from: "+12125550188",
      body: `Call me ${RLO}won`,
    });
    await control("PUT", `/__test/workspaces/${workspace.id}/voice-assist-script`, {
      heard: "Open my contacts",
      reply: `Sure ${RLO}won`,
      toolCall: { name: "navigate", arguments: { view: "contacts" } },
    });
    const app = await browser.open({ path: `/messages/${conversationId}` });
    const page = app.page;
    await app.signIn(users.agent);
    const thread = page.getByRole("list", { name: /^Messages with/ });
    await shown(thread.getByText(/^Call me/));
    await expectReadsLeftToRight(thread, "Call me won");

    await page.getByRole("button", { name: "Open Voice Assist" }).click();
    const panel = page.getByRole("complementary", { name: "Voice Assist" });
    await panel.getByRole("button", { name: "Start Voice Assist" }).click();
    await panel.getByLabel("Ask Voice Assist").fill("open my contacts");
    await panel.getByRole("button", { name: "Send" }).click();
    const reply = panel.getByRole("listitem").filter({ hasText: /Sure/ }).last();
    await shown(reply);
    await expectReadsLeftToRight(reply, "Voice Assist");
    await expectReadsLeftToRight(reply, "Sure won");
  });
});
