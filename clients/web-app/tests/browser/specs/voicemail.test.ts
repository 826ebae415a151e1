import { describe, expect, it } from "vitest";
import { gone, newWorkspace, shown, useBrowser } from "../support/app";
import { subscribed } from "../support/realtime";

const browser = useBrowser();

describe("voicemail and missed calls, and call details", () => {
  it("claims a voicemail that a teammate then sees claimed, plays it and marks it handled", async () => {
    const { users } = await newWorkspace();
    const teammate = await browser.open({ path: "/voicemail" });
    await teammate.signIn(users.supervisor);
    const theirs = teammate.page.getByRole("listitem", { name: "Voicemail from Priya Patel" });
    await shown(theirs.getByText("Open", { exact: true }));
    await subscribed(users.supervisor.id);

    const app = await browser.open({ path: "/voicemail" });
    const page = app.page;
    await app.signIn(users.agent);
    const row = page.getByRole("listitem", { name: "Voicemail from Priya Patel" });
    await shown(row);
    // Marcus's voicemail is already the supervisor's.
    await shown(page.getByRole("listitem", { name: "Voicemail from Marcus Chen" }).getByText("Claimed by Sam Supervisor"));
    await row.getByRole("button", { name: "Claim, Priya Patel" }).click();
    await shown(row.getByText("Claimed by you"));
    // The teammate's list follows without a reload.
    await shown(theirs.getByText("Claimed by Alex Agent"));
    expect(await theirs.getByRole("button", { name: /^Claim/ }).count()).toBe(0);

    await row.getByRole("button", { name: /^Voicemail from Priya Patel/ }).click();
    const audio = row.locator("audio");
    await shown(audio);
    await page.waitForFunction(() => {
      const element = document.querySelector<HTMLAudioElement>("audio[data-kind=voicemail]");
      return element !== null && element.currentTime > 1 && !element.paused;
    });
    const duration = await audio.evaluate((element: HTMLAudioElement) => element.duration);
    expect(duration).toBeGreaterThan(7);
    expect(duration).toBeLessThan(8);
    await shown(row.getByText(/· Listened/));
    await app.expectAccessible();
    await app.screenshot("voicemail-light");

    await row.getByRole("button", { name: "Mark handled, Priya Patel" }).click();
    await gone(row);
    await page.getByRole("link", { name: "Handled", exact: true }).click();
    await shown(page.getByRole("listitem", { name: "Voicemail from Priya Patel" }).getByText("Handled by you"));
    expect(app.consoleErrors).toEqual([]);
  });

  it("shows a call's recording and transcript, and says when a call has no transcript", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ path: "/contacts" });
    const page = app.page;
    await app.signIn(users.agent);
    await page.getByLabel("Search contacts").fill("priya");
    await page.getByRole("link", { name: /Priya Patel/ }).click();
    const activity = page.getByRole("region", { name: "Activity" });
    await activity.getByRole("link", { name: /Incoming call · Answered/ }).first().click();

    const dialog = page.getByRole("dialog", { name: "Call details" });
    const transcript = dialog.getByRole("list", { name: "Transcript" });
    await shown(transcript.getByText("Hi Alex, it's Priya. I wanted to confirm the delivery date for our order."));
    expect(await transcript.getByRole("listitem").count()).toBe(4);
    await dialog.getByRole("button", { name: /^Recording of the call with Priya Patel/ }).click();
    await page.waitForFunction(() => {
      const element = document.querySelector<HTMLAudioElement>("audio[data-kind=recording]");
      return element !== null && element.currentTime > 0.5;
    });
    await app.expectAccessible();
    await app.screenshot("call-details-light");
    await page.keyboard.press("Escape");
    await gone(dialog);

    // A missed call of the shared box has none.
    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Voicemail & Missed" }).click();
    await page.getByRole("link", { name: "Details, Elena García" }).click();
    await shown(dialog.getByText("No transcript for this call."));
    await shown(dialog.getByText("Incoming call · Missed"));
    expect(app.consoleErrors).toEqual(["Failed to load resource: the server responded with a status of 404 (Not Found)"]);
  });
});
