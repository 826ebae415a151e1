import { randomUUID } from "node:crypto";
import { describe, it } from "vitest";
import { control, gone, newWorkspace, shown, useBrowser } from "../support/app";
import { FAKE_PROVIDER } from "../support/phone";
import { subscribed } from "../support/realtime";

const browser = useBrowser();

// The workspace screens in the dark theme, each checked by axe and photographed (the light theme's
// pictures come from the tests of each screen); three tests with a workspace each, so that none runs
// long on a loaded machine.
describe("the workspace screens in the dark theme", () => {
  const darkApp = async (path?: string) => {
    const { users } = await newWorkspace();
    const app = await browser.open({ theme: "dark", path, init: [FAKE_PROVIDER] });
    const visit = async (name: string, ready: () => Promise<unknown>) => {
      await ready();
      await app.expectAccessible();
      await app.screenshot(`${name}-dark`);
    };
    await app.signIn(users.supervisor);
    return { app, page: app.page, users, visit, rail: app.page.getByRole("navigation", { name: "Main" }) };
  };

  it("shows /connect and the settings pages", async () => {
    const { id: requestId } = await control<{ id: string }>("POST", "/__test/oauth-requests", {
      clientName: "Claude",
      redirectUri: "http://127.0.0.1:9/callback",
      scopes: ["account:read", "contacts:read", "app:control"],
    });
    const { app, page, visit } = await darkApp(`/connect?request=${requestId}`);
    await visit("connect", () => shown(page.getByRole("heading", { name: "Claude wants to connect to your account" })));
    await page.getByRole("button", { name: "Approve" }).click();
    await shown(page.getByRole("heading", { name: "Claude is connected" }));

    await app.goto("/settings/connected-apps");
    await visit("connected-apps", () => shown(page.getByRole("list", { name: "What Claude may do" })));
    await page.getByRole("navigation", { name: "Settings" }).getByRole("link", { name: "Account" }).click();
    await visit("account", () => shown(page.getByRole("heading", { name: "Sign-in email" })));
    await page.getByRole("navigation", { name: "Settings" }).getByRole("link", { name: "SMS" }).click();
    await visit("sms-settings", () => shown(page.getByLabel("Signature")));
  });

  it("shows the contacts and messages screens", async () => {
    const { page, rail, visit } = await darkApp();
    await rail.getByRole("link", { name: "Contacts", exact: true }).click();
    await page.getByRole("link", { name: "New contact" }).click();
    await visit("contact-new", () => shown(page.getByLabel("Phone number 1")));
    await page.goBack();
    await page.getByLabel("Search contacts").fill("marcus");
    await page.getByRole("link", { name: /Marcus Chen/ }).click();
    await page.getByRole("link", { name: "Edit" }).click();
    await visit("contact-edit", () => shown(page.getByRole("heading", { name: "Edit Marcus Chen", level: 1 })));

    await rail.getByRole("link", { name: "Messages", exact: true }).click();
    await page.getByRole("list", { name: "Conversations" }).getByRole("link", { name: /Marcus Chen/ }).click();
    await visit("messages", () => shown(page.getByText("Running 5 minutes late, sorry!")));
    await page.getByRole("link", { name: "New message" }).click();
    await visit("message-new", () => shown(page.getByRole("heading", { name: "New message" })));
  });

  it("shows voicemail, call details, a prepared call and the caller on the incoming-call sheet", async () => {
    const { page, rail, users, visit } = await darkApp();
    await rail.getByRole("link", { name: "Voicemail & Missed" }).click();
    const voicemail = page.getByRole("listitem", { name: "Voicemail from Priya Patel" });
    await voicemail.getByRole("button", { name: /^Voicemail from Priya Patel/ }).click();
    await visit("voicemail", () => shown(voicemail.locator("audio")));
    await voicemail.getByRole("link", { name: "Details, Priya Patel" }).click();
    const details = page.getByRole("dialog", { name: "Call details" });
    await visit("call-details-voicemail", () => shown(details.getByText("No transcript for this call.")));
    await page.keyboard.press("Escape");
    await gone(details);

    await rail.getByRole("link", { name: "Phone", exact: true }).click();
    await shown(page.getByText("Ready for calls"));
    await subscribed(users.supervisor.id);
    const now = Date.now();
    await control("POST", "/__test/realtime/publish", {
      channel: `user:${users.supervisor.id}`,
      data: {
        type: "agent_control.app_command",
        payload: {
          commandId: randomUUID(),
          issuedAt: new Date(now).toISOString(),
          expiresAt: new Date(now + 60_000).toISOString(),
          clientName: "Claude",
          command: { kind: "prepare_call", number: "+12125550187" },
        },
      },
    });
    const prepared = page.getByRole("region", { name: "Claude prepared a call" });
    await visit("prepared-call", () => shown(prepared));
    await prepared.getByRole("button", { name: "Dismiss" }).click();
    await page.evaluate(() => (window as unknown as { __velmaraFakeProvider: { ringInbound(from: string): string } }).__velmaraFakeProvider.ringInbound("+14155550142"));
    const sheet = page.getByRole("dialog", { name: "Incoming call" });
    await visit("incoming-call-contact", () => shown(sheet.getByText("Priya Patel")));
    await sheet.getByRole("button", { name: "Decline" }).click();
    await gone(sheet);
  });
});
