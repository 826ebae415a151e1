import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import AxeBuilder from "@axe-core/playwright";
import { type Browser, type BrowserContext, type Locator, type Page, chromium } from "playwright-core";
import { afterAll, beforeAll, expect, inject } from "vitest";
import type { SeededUser, SeededWorkspace } from "../../../../../infra/dev-backend/src/store/seed";

// Waits until the element is shown (playwright-core has no assertion library of its own).
export async function shown(locator: Locator, timeout = 10_000): Promise<Locator> {
  await locator.waitFor({ state: "visible", timeout });
  return locator;
}

export async function gone(locator: Locator, timeout = 10_000): Promise<void> {
  await locator.waitFor({ state: "hidden", timeout });
}

const screenshots = fileURLToPath(new URL("../../../../../build/screenshots/browser/", import.meta.url));

// One browser connection per test file; each test opens its own context (storage, cookies).
export function useBrowser() {
  let browser: Browser | undefined;
  const contexts: BrowserContext[] = [];
  beforeAll(async () => {
    browser = await chromium.connect(inject("chromiumEndpoint"));
  });
  afterAll(async () => {
    await Promise.all(contexts.map((c) => c.close().catch(() => undefined)));
    await browser?.close();
  });

  // init: scripts that run before the page's own (e.g. the telephony test settings, fake devices);
  // clock: the page's timers and Date under the test's control (context.clock), time still flowing.
  async function open(
    options: { theme?: "light" | "dark"; desktop?: string; path?: string; init?: string[]; clock?: boolean } = {},
  ): Promise<AppPage> {
    if (!browser) throw new Error("browser not connected");
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    contexts.push(context);
    if (options.clock) await context.clock.install();
    for (const content of options.init ?? []) await context.addInitScript({ content });
    if (options.theme) {
      await context.addInitScript((theme) => window.localStorage.setItem("velmara.web-app.theme", theme), options.theme);
    }
    if (options.desktop) await context.addInitScript({ content: options.desktop });
    const page = await context.newPage();
    const app = new AppPage(page);
    await page.goto(new URL(options.path ?? "/", inject("appUrl")).toString());
    return app;
  }

  return { open };
}

export class AppPage {
  readonly consoleErrors: string[] = [];

  constructor(readonly page: Page) {
    page.on("console", (message) => {
      if (message.type() === "error") this.consoleErrors.push(message.text());
    });
    page.on("pageerror", (error) => this.consoleErrors.push(String(error)));
  }

  async signIn(user: Pick<SeededUser, "email" | "password">): Promise<void> {
    const page = this.page;
    await page.getByLabel("Email").fill(user.email);
    await page.getByLabel("Password").fill(user.password);
    await page.getByRole("button", { name: "Sign in" }).click();
    await shown(page.getByRole("navigation", { name: "Main" }));
  }

  async goto(path: string): Promise<void> {
    await this.page.goto(new URL(path, inject("appUrl")).toString());
  }

  // The entries of the navigation rail, by their names.
  async navigationNames(): Promise<string[]> {
    const nav = this.page.getByRole("navigation", { name: "Main" });
    // The rail fills in once the workspace's features have loaded; Phone is always there.
    await shown(nav.getByRole("link", { name: "Phone", exact: true }));
    return nav.getByRole("link").allInnerTexts();
  }

  // No serious or critical accessibility violation on what is shown now (within the element of
  // that selector only, when given).
  async expectAccessible(within?: string): Promise<void> {
    const builder = new AxeBuilder({ page: this.page }).withTags(["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa"]);
    const results = await (within ? builder.include(within) : builder).analyze();
    const bad = results.violations.filter((v) => v.impact === "serious" || v.impact === "critical");
    expect(bad.map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(" ")).join(", ")})`)).toEqual([]);
  }

  async screenshot(name: string): Promise<void> {
    mkdirSync(screenshots, { recursive: true });
    await this.page.screenshot({ path: `${screenshots}${name}.png` });
  }
}

// The development back-end's test controls.
export async function control<T = unknown>(method: string, path: string, body?: unknown): Promise<T> {
  const response = await fetch(`${inject("apiUrl")}${path}`, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok) throw new Error(`test control ${method} ${path}: ${response.status} ${await response.text()}`);
  return (response.status === 204 ? null : await response.json()) as T;
}

export function newWorkspace(features?: Record<string, unknown>): Promise<SeededWorkspace> {
  return control<SeededWorkspace>("POST", "/__test/workspaces", features ? { features } : {});
}
