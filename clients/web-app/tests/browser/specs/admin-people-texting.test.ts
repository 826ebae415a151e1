import { describe, expect, it } from "vitest";
import { control, newWorkspace, shown, useBrowser } from "../support/app";
import { note, screenshotBothThemes } from "../support/admin";

const browser = useBrowser();

describe("people and texting administration", () => {
  it("invites a member who accepts in another browser, gives them a line and hands them the primary ownership", async () => {
    const { users, workspace } = await newWorkspace();
    const app = await browser.open();
    const page = app.page;
    await app.signIn(users.owner);
    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "People" }).click();
    await shown(page.getByRole("heading", { name: "People", level: 1 }));

    const email = `newcomer-${workspace.id.slice(3)}@demo.velmara.test`;
    await page.getByRole("button", { name: "Invite people" }).click();
    const invite = page.getByRole("dialog", { name: "Invite people" });
    await invite.getByLabel("Email address").fill(email);
    await invite.getByLabel("Role").selectOption({ label: "Agent" });
    await invite.getByRole("button", { name: "Send invitation" }).click();
    await shown(page.getByRole("list", { name: "Invitations" }).getByText(email));
    await screenshotBothThemes(app, "admin-people");

    // The invitation's link, opened by the newcomer in a browser of their own.
    const { token } = await control<{ token: string }>("GET", `/__test/member-invites?email=${encodeURIComponent(email)}`);
    const newcomer = await browser.open({ path: `/invite/accept?token=${token}` });
    await newcomer.page.getByLabel("Choose a password").fill("newcomer-password");
    await newcomer.page.getByRole("button", { name: "Accept invitation" }).click();
    await shown(newcomer.page.getByRole("heading", { name: "Phone", level: 1 }));

    await page.reload();
    const name = email.split("@")[0] as string;
    await page.getByRole("list", { name: "Members" }).getByRole("link", { name }).click();
    await shown(page.getByRole("heading", { name, level: 1 }));
    await page.getByRole("button", { name: "Give a line" }).click();
    await note(app, `${name}'s line is ready.`);
    await shown(page.getByText(/^SIP user /));

    await page.getByRole("button", { name: "Make primary owner" }).click();
    const confirm = page.getByRole("dialog", { name: `Make ${name} the primary owner?` });
    await confirm.getByRole("button", { name: "Make primary owner" }).click();
    await note(app, `${name} is now the primary owner.`);
    await shown(page.getByText("Yes: the workspace's accountable owner"));
    await screenshotBothThemes(app, "admin-person");
    // The old primary owner can't hand it over again.
    await page.getByRole("link", { name: "People" }).first().click();
    await page.getByRole("list", { name: "Members" }).getByRole("link", { name: "Sam Supervisor" }).click();
    await shown(page.getByRole("heading", { name: "Sam Supervisor", level: 1 }));
    expect(await page.getByRole("button", { name: "Make primary owner" }).count()).toBe(0);
    // Their call handling opens from their page.
    await page.getByRole("link", { name: "Open Sam Supervisor's call handling" }).click();
    await shown(page.getByRole("heading", { name: "Call handling for Sam Supervisor", level: 1 }));
  });

  it("drafts a texting registration, submits it after the confirmation, and follows its review as it is published", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ theme: "dark" });
    const page = app.page;
    await app.signIn(users.owner);
    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Texting" }).click();
    await shown(page.getByRole("heading", { name: "Texting", level: 1 }));
    await page.getByRole("button", { name: "New registration" }).click();
    await shown(page.getByRole("heading", { name: "New texting registration", level: 1 }));
    await page.getByLabel("Legal business name").fill("Harbor Dental");
    await page.getByRole("button", { name: "Save draft" }).click();
    await shown(page.getByRole("heading", { name: "Harbor Dental", level: 1 }));
    await shown(page.getByText(STATUS_DRAFT));

    await page.getByLabel("Website").fill("http://harbor.example");
    await page.getByLabel("Contact email").fill("ops@harbor.example");
    await page.getByLabel("What the texts are for").selectOption({ label: "Appointment reminders" });
    await page.getByLabel("Describe the texts").fill("Reminders of our patients' appointments.");
    await page.getByLabel("Sample message 1").fill("Harbor Dental: your visit is tomorrow at 9:00.");
    await page.getByLabel("Sample message 2").fill("Reply STOP to opt out of Harbor Dental reminders.");
    await page.getByLabel("How people agree to texts").fill("Patients tick a box on the intake form.");
    await page.getByRole("checkbox", { name: "(415) 555-0101" }).check();

    // The carrier refuses a plain-http website: the field says why.
    await page.getByRole("button", { name: "Submit for review" }).click();
    const confirm = page.getByRole("dialog", { name: "Submit for review?" });
    await confirm.getByRole("button", { name: "Submit", exact: true }).click();
    await shown(confirm.getByText("The texting registration was rejected. Check the highlighted details and submit again."));
    await confirm.getByRole("button", { name: "Cancel" }).click();
    await shown(page.getByText("Enter the business website, starting with https://."));
    await page.getByLabel("Website").fill("https://harbor.example");
    await page.getByRole("button", { name: "Submit for review" }).click();
    await confirm.getByRole("button", { name: "Submit", exact: true }).click();
    await shown(page.getByText("Sent to the carriers. Review usually starts within a day."));
    await screenshotBothThemes(app, "admin-texting-registration");

    // The carrier's review reaches the open page through the real-time service.
    const id = decodeURIComponent(new URL(page.url()).pathname.split("/").pop() ?? "");
    await control("POST", `/__test/texting/registrations/${encodeURIComponent(id)}/advance`);
    await shown(page.getByText("The carriers are reviewing your business and messages."));
    await control("POST", `/__test/texting/registrations/${encodeURIComponent(id)}/advance`);
    await shown(page.getByText("Approved: its numbers can send texts."));
    await page.getByRole("link", { name: "Back to Texting" }).click();
    await shown(page.getByRole("list", { name: "Numbers cleared for texting" }).getByText("(415) 555-0101"));
    await screenshotBothThemes(app, "admin-texting");
  });

  it("Voice Assist answers with its reply and asks before it runs its tool", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open();
    const page = app.page;
    await app.signIn(users.agent);
    await page.getByRole("button", { name: "Open Voice Assist" }).click();
    const panel = page.getByRole("complementary", { name: "Voice Assist" });
    await panel.getByRole("button", { name: "Start Voice Assist" }).click();
    await shown(panel.getByText("Hi, I'm Voice Assist. Ask me to open a part of the app, like your contacts."));

    // Spoken: the calls' microphone records the turn, the service says what it heard.
    await panel.getByRole("button", { name: "Speak" }).click();
    await panel.getByRole("button", { name: "Stop and send" }).click();
    await shown(panel.getByText("Open my contacts"));
    const ask = panel.getByRole("alertdialog", { name: "Allow: Open Contacts?" });
    await shown(ask);
    await ask.getByRole("button", { name: "Don't allow" }).click();
    await shown(panel.getByText("Not allowed: Open Contacts."));

    // Typed: the tool runs once the user allows it, not before.
    await panel.getByLabel("Ask Voice Assist").fill("open my contacts");
    await panel.getByRole("button", { name: "Send" }).click();
    await shown(ask);
    await shown(panel.getByText("Sure, I can open your contacts.").last());
    await screenshotBothThemes(app, "voice-assist");
    const before = await control<{ requests: unknown[] }>("GET", `/__test/requests?userId=${users.agent.id}&path=/v1/agent-control/tools/invoke`);
    expect(before.requests).toEqual([]);
    expect(new URL(page.url()).pathname).toBe("/phone");
    await ask.getByRole("button", { name: "Allow", exact: true }).click();
    await shown(page.getByRole("heading", { name: "Contacts", level: 1 }));
    await shown(panel.getByText("Opened Contacts."));
    await panel.getByRole("button", { name: "End conversation" }).click();
    await shown(panel.getByRole("button", { name: "Start Voice Assist" }));
    // The panel is back at once; the session's end reaches the service a moment later.
    const sessionRequests = async () =>
      (await control<{ requests: unknown[] }>("GET", `/__test/requests?userId=${users.agent.id}&path=/v1/agent-control/sessions/`)).requests.length;
    await expect.poll(sessionRequests, { timeout: 15_000 }).toBeGreaterThanOrEqual(3);
  });
});

const STATUS_DRAFT = "Not sent yet. Fill in the details, choose the numbers, and submit it for review.";
