import { describe, expect, it } from "vitest";
import { newWorkspace, useBrowser } from "../support/app";

const browser = useBrowser();

const ALL = [
  "Phone", "Contacts", "Messages", "Queue", "Live", "Campaigns", "Voicemail & Missed",
  "Numbers & Devices", "Texting", "Phone menus", "Queues", "People", "Numbers", "Disposition sets", "Wrap-up forms",
  "Open wrap-ups", "Reports & Analytics", "Recordings", "Integrations", "Recording & Compliance", "Locations",
  "Audit Log", "AI/Insights", "Settings", "Admin Notifications",
];
const CALL_CENTRE_ONLY = { messaging: true, preview: false, callHandling: true, callcenter: true, inbox: false };

describe("navigation by role and workspace", () => {
  it.each([
    ["owner", "owner", undefined, ALL],
    ["supervisor", "supervisor", undefined,
      ["Phone", "Contacts", "Messages", "Queue", "Live", "Campaigns", "Voicemail & Missed", "Open wrap-ups", "Reports & Analytics",
        "Recordings", "Integrations", "Recording & Compliance", "Locations", "Audit Log", "AI/Insights", "Settings", "Admin Notifications"]],
    ["agent", "agent", undefined,
      ["Phone", "Contacts", "Messages", "Queue", "Campaigns", "Voicemail & Missed", "Reports & Analytics", "Integrations",
        "Recording & Compliance", "Locations", "Audit Log", "AI/Insights", "Settings", "Admin Notifications"]],
    ["owner of a call-centre workspace without previews", "owner", CALL_CENTRE_ONLY,
      ["Phone", "Contacts", "Messages", "Queue", "Live", "Texting", "Queues", "People", "Numbers", "Disposition sets", "Wrap-up forms",
        "Open wrap-ups", "Recordings", "Settings"]],
    ["agent of a plain workspace", "agent", { messaging: false, preview: false }, ["Phone", "Contacts", "Settings"]],
  ] as const)("%s", async (_name, role, features, expected) => {
    const { users } = await newWorkspace(features);
    const app = await browser.open();
    await app.signIn(users[role]);
    expect(await app.navigationNames()).toEqual(expected);
  });
});
