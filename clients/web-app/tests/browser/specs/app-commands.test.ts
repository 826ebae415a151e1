import { randomUUID } from "node:crypto";
import { describe, expect, inject, it } from "vitest";
import { control, gone, newWorkspace, shown, useBrowser } from "../support/app";
import { FAKE_PROVIDER } from "../support/phone";
import { subscribed } from "../support/realtime";

const browser = useBrowser();

async function contactId(user: { email: string; password: string }, q: string): Promise<string> {
  const api = inject("apiUrl");
  const login = await fetch(`${api}/auth/login`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ email: user.email, password: user.password }),
  });
  const { accessToken } = (await login.json()) as { accessToken: string };
  const list = await fetch(`${api}/v1/contacts?q=${encodeURIComponent(q)}`, { headers: { authorization: `Bearer ${accessToken}` } });
  const { items } = (await list.json()) as { items: Array<{ id: string }> };
  return items[0]?.id ?? "";
}

function appCommand(userId: string, command: Record<string, unknown>, lastsMs = 60_000) {
  const now = Date.now();
  return control("POST", "/__test/realtime/publish", {
    channel: `user:${userId}`,
    data: {
      type: "agent_control.app_command",
      payload: {
        commandId: randomUUID(),
        issuedAt: new Date(now - 1000).toISOString(),
        expiresAt: new Date(now + lastsMs).toISOString(),
        clientName: "Claude",
        command,
      },
    },
  });
}

describe("agent clients' app commands", () => {
  it("opens a contact, ignores an expired command, and places a prepared call only once confirmed", async () => {
    const { users } = await newWorkspace();
    const priya = await contactId(users.agent, "priya");
    const app = await browser.open();
    const page = app.page;
    await app.signIn(users.agent);
    await shown(page.getByText("Ready for calls"));
    await subscribed(users.agent.id);

    await appCommand(users.agent.id, { kind: "navigate", view: "contact", id: priya });
    await shown(page.getByRole("heading", { name: "Priya Patel", level: 1 }));
    await shown(page.getByText("Claude opened Contact"));

    await appCommand(users.agent.id, { kind: "navigate", view: "settings" }, -1000);
    await page.waitForTimeout(1000);
    expect(new URL(page.url()).pathname).toBe(`/contacts/${priya}`);
    expect(await page.getByText("Claude opened Settings").count()).toBe(0);

    await appCommand(users.agent.id, { kind: "prepare_call", number: "+14155550142", contactId: priya });
    const offer = page.getByRole("region", { name: "Claude prepared a call" });
    await shown(offer);
    expect(new URL(page.url()).pathname).toBe("/phone");
    expect(await page.getByLabel("Number to call").inputValue()).toBe("(415) 555-0142");
    // Nothing is dialled until the user confirms.
    await page.waitForTimeout(1000);
    expect(await page.getByRole("region", { name: "Current call" }).count()).toBe(0);
    await app.expectAccessible();
    await app.screenshot("prepared-call-light");

    await offer.getByRole("button", { name: "Call (415) 555-0142" }).click();
    const stage = page.getByRole("region", { name: "Current call" });
    await shown(stage);
    // The call stage names the contact the number belongs to.
    await shown(stage.getByText("Priya Patel"));
    await gone(offer);
    await stage.getByRole("button", { name: "Hang up" }).click();
    await gone(stage);
    expect(app.consoleErrors).toEqual([]);
  });

  it("shows the contact the caller's number belongs to on the incoming-call sheet", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ init: [FAKE_PROVIDER] });
    const page = app.page;
    await app.signIn(users.agent);
    await shown(page.getByText("Ready for calls"));
    await page.evaluate(() => (window as unknown as { __velmaraFakeProvider: { ringInbound(from: string): string } }).__velmaraFakeProvider.ringInbound("+16175550163"));
    const sheet = page.getByRole("dialog", { name: "Incoming call" });
    await shown(sheet.getByText("Tom Okafor"));
    await shown(sheet.getByText("(617) 555-0163"));
    await shown(sheet.getByRole("link", { name: "Contact · Fabrikam Logistics" }));
    await app.expectAccessible();
    await app.screenshot("incoming-call-contact-light");
    await sheet.getByRole("button", { name: "Decline" }).click();
    await gone(sheet);
  });
});
