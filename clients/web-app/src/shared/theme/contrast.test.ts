import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

// Text colours against the surfaces they sit on, in both themes: WCAG's 4.5:1 at least.
const css = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "theme.css"), "utf8");

function block(selector: string): Record<string, string> {
  const start = css.indexOf(`${selector} {`);
  const body = css.slice(start, css.indexOf("}", start));
  return Object.fromEntries([...body.matchAll(/--([a-z0-9-]+):\s*(#[0-9a-f]{6});/gi)].map((m) => [m[1] as string, m[2] as string]));
}

function luminance(hex: string): number {
  const channel = (i: number) => {
    const c = parseInt(hex.slice(1 + i * 2, 3 + i * 2), 16) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * channel(0) + 0.7152 * channel(1) + 0.0722 * channel(2);
}

function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x) as [number, number];
  return (hi + 0.05) / (lo + 0.05);
}

const PAIRS: [string, string][] = [
  ["text", "bg"], ["text", "surface"], ["text", "surface-sunken"], ["text", "rail-bg"],
  ["text-muted", "bg"], ["text-muted", "surface"], ["text-muted", "rail-bg"], ["text-muted", "surface-sunken"],
  ["accent", "surface"], ["accent", "bg"], ["accent-text", "accent"], ["accent-text", "accent-hover"],
  ["accent-soft-text", "accent-soft"], ["danger", "surface"], ["danger", "bg"], ["danger-soft-text", "danger-soft"],
  ["success-soft-text", "success-soft"], ["bg", "text"],
];

describe("theme contrast", () => {
  const light = block(":root");
  const dark = { ...light, ...block(':root[data-theme="dark"]') };
  it.each([
    ["light", light],
    ["dark", dark],
  ])("%s theme keeps 4.5:1 for every text pair", (_name, theme) => {
    const low = PAIRS.map(([fg, bg]) => [`${fg} on ${bg}`, contrast(theme[fg] as string, theme[bg] as string)] as const).filter(([, ratio]) => ratio < 4.5);
    expect(low).toEqual([]);
  });
});
