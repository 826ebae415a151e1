import { describe, expect, it } from "vitest";
import { control, newWorkspace, shown, gone, useBrowser } from "../support/app";

const browser = useBrowser();

describe("contacts", () => {
  // Four pages checked by axe in one test: on a loaded machine it needs more than the usual time.
  it("creates, edits, finds and deletes a contact with two numbers and an organization", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open();
    const page = app.page;
    await app.signIn(users.agent);
    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Contacts", exact: true }).click();
    await shown(page.getByRole("heading", { name: "Contacts", level: 1 }));
    const list = page.getByRole("list", { name: "Contacts" });
    await shown(list.getByRole("link").first());
    await app.expectAccessible();
    await app.screenshot("contacts-light");

    await page.getByRole("link", { name: "New contact" }).click();
    await shown(page.getByRole("heading", { name: "New contact", level: 1 }));
    await page.getByLabel("Name").fill("Dana Whitfield");
    await page.getByLabel("Phone number 1").fill("415 555 0177");
    await page.getByRole("button", { name: "Add a number" }).click();
    await page.getByLabel("Phone number 2").fill("(212) 555-0178");
    await page.getByLabel("Label of number 2").selectOption("work");
    await page.getByLabel("Email").fill("dana@northwind.example");
    await page.getByLabel("Organization").selectOption({ label: "Northwind Traders" });
    await app.expectAccessible();
    await app.screenshot("contact-new-light");
    await page.getByRole("button", { name: "Save contact" }).click();

    await shown(page.getByRole("heading", { name: "Dana Whitfield", level: 1 }));
    await shown(page.getByText("(415) 555-0177"));
    await shown(page.getByText("(212) 555-0178"));
    await shown(page.getByRole("link", { name: "Northwind Traders" }));
    await app.expectAccessible();
    await app.screenshot("contact-detail-light");
    await page.getByRole("link", { name: "Northwind Traders" }).click();
    await shown(page.getByRole("region", { name: "People" }).getByRole("link", { name: /Dana Whitfield/ }));
    await app.screenshot("organization-light");
    await page.goBack();
    await shown(page.getByRole("heading", { name: "Dana Whitfield", level: 1 }));

    await page.getByRole("link", { name: "Edit" }).click();
    await shown(page.getByRole("heading", { name: "Edit Dana Whitfield", level: 1 }));
    await page.getByLabel("Name").fill("Dana Whitfield-Ray");
    await page.getByRole("button", { name: "Save details" }).click();
    await shown(page.getByText("Contact details saved."));
    // Priya Patel's number belongs to her.
    await page.getByLabel("New phone number").fill("(415) 555-0142");
    await page.getByRole("button", { name: "Add number" }).click();
    const owned = await shown(page.getByText(/^Phone number \+14155550142 is already owned by another contact \(ct_[0-9a-f]+\)\.$/));
    expect(await owned.getAttribute("role")).toBe("alert");
    await app.expectAccessible();
    await app.screenshot("contact-edit-light");
    await page.getByRole("link", { name: "Done" }).click();

    await shown(page.getByRole("heading", { name: "Dana Whitfield-Ray", level: 1 }));
    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Contacts", exact: true }).click();
    await page.getByLabel("Search contacts").fill("whitfield");
    const found = page.getByRole("list", { name: "Contacts matching whitfield" });
    await shown(found.getByRole("link", { name: /Dana Whitfield-Ray/ }));
    expect(await found.getByRole("link").count()).toBe(1);
    // Numbers are found by their digits.
    await page.getByLabel("Search contacts").fill("2125550178");
    await shown(page.getByRole("list", { name: "Contacts matching 2125550178" }).getByRole("link", { name: /Dana Whitfield-Ray/ }));

    await page.getByRole("link", { name: /Dana Whitfield-Ray/ }).click();
    await page.getByRole("button", { name: "Delete" }).click();
    await page.getByRole("dialog", { name: "Delete Dana Whitfield-Ray?" }).getByRole("button", { name: "Delete contact" }).click();
    await shown(page.getByRole("heading", { name: "Contacts", level: 1 }));
    await page.getByLabel("Search contacts").fill("whitfield");
    await shown(page.getByText("Nobody matches “whitfield”."));
    // The browser reports the refused number itself; nothing else went wrong.
    expect(app.consoleErrors).toEqual(["Failed to load resource: the server responded with a status of 409 (Conflict)"]);
  }, 360_000);

  it("pages through a few hundred contacts and opens an organization", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ theme: "dark", path: "/contacts" });
    const page = app.page;
    await app.signIn(users.owner);
    const list = page.getByRole("list", { name: "Contacts" });
    await shown(list.getByRole("link").first());
    // The list tells how many contacts it holds, however few of them are in the page.
    expect(await list.getByRole("listitem").first().getAttribute("aria-setsize")).toBe("50");
    await page.getByRole("button", { name: "Load more contacts" }).click();
    await page.waitForFunction(() => document.querySelector("ul[aria-label=Contacts] > li")?.getAttribute("aria-setsize") === "100");
    await app.expectAccessible();
    await app.screenshot("contacts-dark");

    await page.getByLabel("Search contacts").fill("priya");
    await page.getByRole("list", { name: "Contacts matching priya" }).getByRole("link", { name: /Priya Patel/ }).click();
    await shown(page.getByRole("heading", { name: "Priya Patel", level: 1 }));
    // Her calls are in her activity, newest first.
    await shown(page.getByRole("region", { name: "Activity" }).getByRole("link", { name: /call/ }).first());
    await page.getByLabel("Note about Priya Patel").fill("Prefers calls after 2 pm.");
    await page.getByRole("button", { name: "Add note" }).click();
    await shown(page.getByRole("region", { name: "Activity" }).getByText("Prefers calls after 2 pm."));
    await app.expectAccessible();
    await app.screenshot("contact-detail-dark");

    await page.getByRole("link", { name: "Northwind Traders" }).click();
    await shown(page.getByRole("heading", { name: "Northwind Traders", level: 1 }));
    await shown(page.getByRole("region", { name: "People" }).getByRole("link", { name: /Priya Patel/ }));
    await app.expectAccessible();
    await app.screenshot("organization-dark");
    await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Contacts", exact: true }).click();
    await page.getByRole("navigation", { name: "Contacts" }).getByRole("link", { name: "Organizations" }).click();
    await shown(page.getByRole("list", { name: "Organizations" }).getByRole("link").first());
    await app.screenshot("organizations-dark");
    await page.getByRole("button", { name: "New organization" }).click();
    const dialog = page.getByRole("dialog", { name: "New organization" });
    await dialog.getByLabel("Organization name").fill("Harbor Dental");
    await dialog.getByLabel("Web domain").fill("harbordental.example");
    await dialog.getByRole("button", { name: "Create organization" }).click();
    await shown(page.getByRole("heading", { name: "Harbor Dental", level: 1 }));
    await gone(dialog);
    expect(app.consoleErrors).toEqual([]);
  });

  it("keeps a long list light, and the keyboard's place in it when the list scrolls away", async () => {
    const { workspace, users } = await newWorkspace();
    await control("POST", `/__test/workspaces/${workspace.id}/many-contacts`, { contacts: 400 });
    const app = await browser.open({ path: "/contacts" });
    const page = app.page;
    await app.signIn(users.owner);
    const list = page.getByRole("list", { name: "Contacts" });
    await shown(list.getByRole("link").first());
    for (let size = 100; size <= 300; size += 50) {
      await page.getByRole("button", { name: "Load more contacts" }).click();
      await page.waitForFunction((n) => document.querySelector("ul[aria-label=Contacts] > li")?.getAttribute("aria-setsize") === String(n), size);
    }
    const rows = page.locator("ul[aria-label=Contacts] > li[aria-posinset]");
    const scrollTo = (where: "top" | "bottom") =>
      list.evaluate((ul, to) => {
        let area = ul.parentElement;
        while (area && getComputedStyle(area).overflowY !== "auto") area = area.parentElement;
        if (area) area.scrollTop = to === "top" ? 0 : area.scrollHeight;
      }, where);
    const focusedRow = () => page.evaluate(() => document.activeElement?.closest("ul[aria-label=Contacts] > li")?.getAttribute("aria-posinset") ?? null);

    // 300 contacts in the list, a few screens of them in the page.
    await scrollTo("top");
    await shown(page.locator('ul[aria-label=Contacts] > li[aria-posinset="1"]'));
    expect(await rows.count()).toBeLessThan(100);
    await page.locator('ul[aria-label=Contacts] > li[aria-posinset="1"] a').focus();
    await page.keyboard.press("Tab");
    expect(await focusedRow()).toBe("2");

    // Scrolled to the end, the focused row stays; Tab and Shift+Tab go on from it.
    await scrollTo("bottom");
    await shown(page.locator('ul[aria-label=Contacts] > li[aria-posinset="300"]'));
    expect(await rows.count()).toBeLessThan(100);
    expect(await focusedRow()).toBe("2");
    await page.keyboard.press("Tab");
    expect(await focusedRow()).toBe("3");
    await page.keyboard.press("Shift+Tab");
    await page.keyboard.press("Shift+Tab");
    expect(await focusedRow()).toBe("1");
    await app.expectAccessible();
    expect(app.consoleErrors).toEqual([]);
  });
});
