import { type Server, createServer } from "node:http";
import type { AddressInfo } from "node:net";
import type { Page } from "playwright-core";
import { afterAll, describe, expect, it } from "vitest";
import { newWorkspace, shown, useBrowser } from "../support/app";
import { fakeDesktop, fakeDesktopScript } from "../support/fake-desktop";
import { FAKE_PROVIDER, fakeProvider } from "../support/phone";

// Numbers from outside the application: /dial links, the browser extension's page messages and the
// desktop program's dial links reach the dialler staged, and are never dialled by Enter.

const browser = useBrowser();
const servers: Server[] = [];
afterAll(() => Promise.all(servers.map((s) => new Promise((resolve) => s.close(resolve)))));

// A page on another loopback address (another origin) that posts a dial request to its parent.
async function foreignFrameServer(): Promise<string> {
  const server = createServer((_request, response) => {
    response.writeHead(200, { "content-type": "text/html" });
    response.end(`<!doctype html><title>frame</title><script>
      parent.postMessage({ type: "velmara:dial", to: "+13125550177", id: "frame-1", origin: "popup" }, "*");
      document.title = "posted";
    </script>`);
  });
  servers.push(server);
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.2", resolve));
  return `http://127.0.0.2:${(server.address() as AddressInfo).port}/`;
}

// Posts an extension message from the page itself and waits for its acknowledgement.
function postFromExtension(page: Page, message: Record<string, unknown>) {
  return page.evaluate(
    (data) =>
      new Promise<unknown>((resolve) => {
        const onMessage = (event: MessageEvent<{ type?: string }>) => {
          if (event.data?.type !== "velmara:dial-ack") return;
          window.removeEventListener("message", onMessage);
          resolve(event.data);
        };
        window.addEventListener("message", onMessage);
        window.postMessage(data, window.location.origin);
      }),
    message,
  );
}

// Generous: a loaded machine takes its time to place a call or take a request.
const poll = <T>(read: () => T | Promise<T>) => expect.poll(read, { timeout: 10_000 });

// Long enough for a request that would be taken to show up in the dialler.
const settle = (page: Page) => page.waitForTimeout(600);

describe("dial intents", () => {
  it("takes a /dial link after sign-in, staged: Enter does not call it, the Call button does", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ init: [FAKE_PROVIDER], path: "/dial?to=tel%253A%252B12125550123" });
    const page = app.page;
    await page.waitForURL(/\/phone$/);
    await app.signIn(users.agent);
    const provider = fakeProvider(page);
    await provider.connected();
    await shown(page.getByText("Ready for calls"));
    const number = page.getByLabel("Number to call");
    await poll(() => number.inputValue()).toBe("(212) 555-0123");
    await app.screenshot("dial-link-staged-light");

    await number.press("Enter");
    await settle(page);
    expect(await provider.calls()).toEqual([]);
    await page.getByRole("button", { name: "Call", exact: true }).click();
    await poll(async () => (await provider.lastCall())?.destinationNumber).toBe("+12125550123");
    await provider.hangup();
    await poll(() => number.inputValue()).toBe("");

    // Typed by the user, Enter places the number.
    await number.fill("(212) 555-0123");
    await number.press("Enter");
    await poll(async () => (await provider.calls()).length).toBe(2);
  });

  it("answers the extension's page messages, ignores a foreign frame's, and takes an id once", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({ theme: "dark" });
    const page = app.page;
    await app.signIn(users.agent);
    const number = page.getByLabel("Number to call");
    await shown(number);

    // Another origin's frame inside the page is not the extension.
    const frameUrl = await foreignFrameServer();
    await page.evaluate((src) => {
      const frame = document.createElement("iframe");
      frame.src = src;
      frame.title = "Foreign page";
      frame.style.display = "none";
      document.body.append(frame);
    }, frameUrl);
    await poll(() => page.frames().some((f) => f.url() === frameUrl)).toBe(true);
    const frame = page.frames().find((f) => f.url() === frameUrl)!;
    await poll(() => frame.title()).toBe("posted");
    await settle(page);
    expect(await number.inputValue()).toBe("");

    expect(await postFromExtension(page, { type: "velmara:dial", to: "tel:+1 (415) 555-0142", id: "ext-1", origin: "popup" })).toEqual({
      type: "velmara:dial-ack",
      id: "ext-1",
    });
    await poll(() => number.inputValue()).toBe("(415) 555-0142");

    // The same id again, within ten minutes: acknowledged, but not taken again.
    await number.fill("");
    await postFromExtension(page, { type: "velmara:dial", to: "+14155550142", id: "ext-1", origin: "popup" });
    await settle(page);
    expect(await number.inputValue()).toBe("");

    // An emergency number is never dialled from outside: nothing is staged, the dialler says why.
    await postFromExtension(page, { type: "velmara:dial", to: "911", id: "ext-2" });
    await shown(page.getByRole("alert").filter({ hasText: "This number can't be dialed from a link." }));
    expect(await number.inputValue()).toBe("");
    await app.expectAccessible();
    await app.screenshot("dial-refused-dark");

    // Settings › Click to dial: phone links, and the extension's call at once, per user.
    await app.goto("/settings/click-to-dial");
    await shown(page.getByRole("button", { name: "Use Velmara for phone links" }));
    await page.getByLabel("Call at once when I choose a number in the extension").check();
    expect(await page.evaluate((id) => localStorage.getItem(`velmara.web-app.call-from-links.${id}.v1`), users.agent.id)).toBe("true");
    await app.expectAccessible();
    await app.screenshot("click-to-dial-dark");
  });

  it("takes the desktop program's dial links, and not the launch link again after a reload", async () => {
    const { users } = await newWorkspace();
    const app = await browser.open({
      desktop: fakeDesktopScript({
        replies: { "deep-link:get-current": ["velmara://dial?to=%2B14155550142&id=launch-1"], "app:version": "0.34.0" },
      }),
    });
    const page = app.page;
    const desktop = fakeDesktop(page);
    await app.signIn(users.agent);
    const number = page.getByLabel("Number to call");
    await poll(() => number.inputValue()).toBe("(415) 555-0142");

    await page.reload();
    await shown(number);
    await settle(page);
    expect(await number.inputValue()).toBe("");
    expect((await desktop.calls()).some((c) => c.name === "deep-link:get-current")).toBe(false);

    // A link handed over by a second launch reaches the running window.
    await desktop.emit("deep-link:new-url", ["https://example.invalid/", "velmara:dial?to=+13125550199"]);
    await poll(() => number.inputValue()).toBe("(312) 555-0199");
    await app.screenshot("dial-deep-link-light");

    // A /dial link followed inside the running application.
    await page.evaluate(() => {
      window.history.pushState(null, "", "/dial?to=tel%3A%2B13125550111");
      window.dispatchEvent(new PopStateEvent("popstate"));
    });
    await page.waitForURL(/\/phone$/);
    await poll(() => number.inputValue()).toBe("(312) 555-0111");

    // Open search stages a recent or a contact's number the same way.
    await page.keyboard.press("Control+KeyK");
    await page.getByRole("combobox", { name: "Search contacts, numbers and pages" }).fill("Marcus");
    await (await shown(page.getByRole("option").filter({ hasText: "Marcus" }).first())).click();
    await poll(() => number.inputValue()).toBe("(212) 555-0187");

    await app.goto("/settings/click-to-dial");
    await shown(page.getByText("Links that start with velmara:dial open in this window with the number in the dialler."));
    await app.screenshot("click-to-dial-desktop-light");
  });
});
