// @vitest-environment node
import { existsSync, readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { DESKTOP_COMMANDS, DESKTOP_EVENTS, HOST_OPERATIONS } from "@/contracts/desktop-bridge/names";

// The desktop program lists the names it registers and raises in one header, one quoted name a
// line per array; the page's names must be exactly those.
const PROGRAM_NAMES = new URL("../../../../desktop-app/commands/page_names.hpp", import.meta.url);

function arrayNames(header: string, array: string): string[] {
  const body = new RegExp(`\\b${array}\\s*=\\s*\\{([^}]*)\\}`).exec(header)?.[1];
  if (body === undefined) throw new Error(`${array} is not in the program's names`);
  return [...body.matchAll(/"([^"]+)"/g)].map((match) => match[1] ?? "");
}

const sorted = (names: readonly string[]) => [...names].sort();

describe.skipIf(!existsSync(PROGRAM_NAMES))("the desktop program's names", () => {
  const header = existsSync(PROGRAM_NAMES) ? readFileSync(PROGRAM_NAMES, "utf8") : "";

  it.each([
    ["own_commands", Object.values(DESKTOP_COMMANDS)],
    ["host_operations", Object.values(HOST_OPERATIONS)],
    ["events", Object.values(DESKTOP_EVENTS)],
  ] as const)("%s are the page's", (array, ours) => {
    const theirs = arrayNames(header, array);
    expect(new Set(theirs).size).toBe(theirs.length);
    expect(sorted(theirs)).toEqual(sorted(ours));
  });

  it("keeps the host's operations apart from the program's commands by their colon", () => {
    for (const name of Object.values(DESKTOP_COMMANDS)) expect(name).not.toContain(":");
    for (const name of Object.values(HOST_OPERATIONS)) expect(name).toContain(":");
  });
});
