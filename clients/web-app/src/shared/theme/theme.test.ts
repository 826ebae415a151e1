// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { memoryStore } from "@/shared/storage/durable-store";
import { THEME_DURABLE_KEY, THEME_STORAGE_KEY, applyTheme, currentTheme, keepTheme, restoreTheme, subscribeTheme } from "./theme";

function page(theme: string | null) {
  const root = document.createElement("html");
  if (theme) root.setAttribute("data-theme", theme);
  const local = new Map<string, string>();
  return { root, local, storage: { setItem: (key: string, value: string) => void local.set(key, value) } };
}

describe("the theme kept across starts", () => {
  it.each<[string, string | null, string | null, string]>([
    ["the durable store's dark wins over local storage's light", "light", "dark", "dark"],
    ["the durable store's light wins over local storage's dark", "dark", "light", "light"],
    ["nothing kept durably leaves the page's", "dark", null, "dark"],
    ["a value the store should not hold is passed over", "light", "purple", "light"],
  ])("%s", async (_name, shown, kept, expected) => {
    const { root, local, storage } = page(shown);
    const durable = memoryStore();
    if (kept) durable.map.set(THEME_DURABLE_KEY, kept);
    await restoreTheme(durable, root, storage);
    expect(currentTheme(root)).toBe(expected);
    // Local storage follows, for the first paint of the next start.
    expect(local.get(THEME_STORAGE_KEY)).toBe(expected === shown ? undefined : expected);
  });

  it("keeps a changed theme durably, and a store that fails to read changes nothing", async () => {
    const durable = memoryStore();
    await keepTheme(durable, "dark");
    expect(durable.map.get(THEME_DURABLE_KEY)).toBe("dark");
    const { root, storage } = page("light");
    await restoreTheme({ ...durable, entries: () => Promise.reject(new Error("disk full")) }, root, storage);
    expect(currentTheme(root)).toBe("light");
    await expect(keepTheme({ ...durable, put: () => Promise.reject(new Error("disk full")) }, "light")).resolves.toBeUndefined();
  });

  it("tells its listeners when the theme changes", async () => {
    const { root, storage } = page("light");
    let heard = 0;
    const stop = subscribeTheme(() => (heard += 1), root);
    applyTheme("dark", root, storage);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(heard).toBe(1);
    stop();
    applyTheme("light", root, storage);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(heard).toBe(1);
  });
});
