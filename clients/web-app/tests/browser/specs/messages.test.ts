import { describe, expect, inject, it } from "vitest";
import { newWorkspace, shown, useBrowser } from "../support/app";
import { subscribed } from "../support/realtime";

const browser = useBrowser();

async function apiAs(user: { email: string; password: string }) {
  const api = inject("apiUrl");
  const login = await fetch(`${api}/auth/login`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ email: user.email, password: user.password }),
  });
  const { accessToken } = (await login.json()) as { accessToken: string };
  return async <T>(method: string, path: string, body?: unknown): Promise<T> => {
    const response = await fetch(`${api}${path}`, {
      method,
      headers: { authorization: `Bearer ${accessToken}`, ...(body === undefined ? {} : { "content-type": "application/json" }) },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    if (!response.ok) throw new Error(`${method} ${path}: ${response.status}`);
    return (await response.json()) as T;
  };
}

describe("messages", () => {
  it("reads a conversation, sends a text, removes a body and hears another user's text", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open();
    const page = app.page;
    await app.signIn(users.agent);
    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Messages", exact: true }).click();
    const list = page.getByRole("list", { name: "Conversations" });
    const priya = list.getByRole("link", { name: /Priya Patel/ });
    await shown(priya);
    expect(await priya.innerText()).toMatch(/1\s+unread/);

    await priya.click();
    const thread = page.getByRole("list", { name: "Messages with Priya Patel" });
    await shown(thread.getByText("Can we move delivery to the 14th?"));
    // Opening it reads it.
    await page.waitForFunction(() => ![...document.querySelectorAll("ul[aria-label=Conversations] a")].some((a) => a.textContent?.includes("Priya Patel") && a.textContent.includes("unread")));

    await page.getByLabel("Message to Priya Patel").fill("The 14th works — I'll confirm with the warehouse.");
    await page.getByRole("button", { name: "Send" }).click();
    await shown(thread.getByText("The 14th works — I'll confirm with the warehouse."));
    await shown(list.getByRole("link", { name: /You: The 14th works/ }));
    await app.expectAccessible();
    await app.screenshot("messages-light");

    const first = thread.getByRole("listitem").filter({ hasText: "Could you send over the updated quote" });
    await first.hover();
    await first.getByRole("button", { name: "Remove the text of this message" }).click();
    await page.getByRole("dialog", { name: "Remove this message's text?" }).getByRole("button", { name: "Remove text" }).click();
    await shown(thread.getByText("Message removed"));
    expect(await thread.getByText("Could you send over the updated quote").count()).toBe(0);

    // A teammate texts a customer from the shared support line: the list follows without a reload.
    await subscribed(users.agent.id);
    const supervisor = await apiAs(users.supervisor);
    const { senders } = await supervisor<{ senders: Array<{ id: string; shared: boolean }> }>("GET", "/conversations/senders");
    const shared = senders.find((s) => s.shared);
    await supervisor("POST", "/conversations/messages", { senderId: shared?.id, to: "+15125550177", body: "Your replacement part ships today." });
    await shown(list.getByRole("link", { name: /\(512\) 555-0177/ }));
    expect(await list.getByRole("link", { name: /\(512\) 555-0177/ }).innerText()).toContain("Sam: Your replacement part ships today.");

    // The customer who opted out can't be texted.
    await list.getByRole("link", { name: /\(646\) 555-0199/ }).click();
    await shown(page.getByText("This recipient opted out. They must text START before you can send again."));
    expect(await page.getByLabel(/^Message to/).isDisabled()).toBe(true);
    expect(app.consoleErrors).toEqual([]);
  });
});
