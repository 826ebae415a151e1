// @vitest-environment jsdom
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { THEME_STORAGE_KEY } from "@/shared/theme/theme";

// jsdom replaces URL, so the path is built from the module's own file name.
const entryPage = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "../../index.html"), "utf8");

function inlineThemeScript(): string {
  const match = /<script>([\s\S]*?)<\/script>/.exec(entryPage);
  if (!match?.[1]) throw new Error("index.html has no inline script");
  return match[1];
}

// Runs the inline script against a root element and a window whose storage behaves as given.
function runThemeScript(storage: () => Pick<Storage, "getItem">): string | null {
  const root = document.createElement("html");
  const fakeDocument = { documentElement: root };
  const fakeWindow = {};
  Object.defineProperty(fakeWindow, "localStorage", { get: storage });
  new Function("window", "document", inlineThemeScript())(fakeWindow, fakeDocument);
  return root.getAttribute("data-theme");
}

function storageHolding(value: string | null): () => Pick<Storage, "getItem"> {
  return () => ({ getItem: (key: string) => (key === THEME_STORAGE_KEY ? value : null) });
}

describe("entry page", () => {
  const page = new DOMParser().parseFromString(entryPage, "text/html");

  it("declares language, character set, viewport and title", () => {
    expect(page.documentElement.getAttribute("lang")).toBe("en");
    expect(page.querySelector("meta[charset]")?.getAttribute("charset")).toBe("UTF-8");
    expect(page.querySelector('meta[name="viewport"]')?.getAttribute("content")).toBe(
      "width=device-width, initial-scale=1.0, viewport-fit=cover",
    );
    expect(page.title).toBe("Velmara");
  });

  it("has one empty root element in the body", () => {
    const root = page.getElementById("root");
    expect(root?.parentElement?.tagName).toBe("BODY");
    expect(root?.childNodes.length).toBe(0);
    expect(page.body.children.length).toBe(1);
  });

  it("runs the theme script before the module script", () => {
    const scripts = [...page.head.querySelectorAll("script")];
    expect(scripts.map((s) => s.getAttribute("type") ?? "classic")).toEqual(["classic", "module"]);
    expect(scripts[0]?.hasAttribute("src")).toBe(false);
  });
});

describe("inline theme script", () => {
  it.each([
    ["dark", "dark"],
    ["light", "light"],
    ["Dark", "light"],
    ["system", "light"],
    [null, "light"],
  ])("stored %s gives %s", (stored, expected) => {
    expect(runThemeScript(storageHolding(stored))).toBe(expected);
  });

  it("gives light when reading the storage throws", () => {
    const throwingRead = () => ({
      getItem: () => {
        throw new DOMException("denied", "SecurityError");
      },
    });
    expect(runThemeScript(throwingRead)).toBe("light");
  });

  it("gives light when the storage itself cannot be reached", () => {
    const unreachable = (): Pick<Storage, "getItem"> => {
      throw new DOMException("denied", "SecurityError");
    };
    expect(runThemeScript(unreachable)).toBe("light");
  });

  it("reads the key the application writes", () => {
    expect(inlineThemeScript()).toContain(`"${THEME_STORAGE_KEY}"`);
    expect(THEME_STORAGE_KEY).toBe("velmara.web-app.theme");
  });
});
