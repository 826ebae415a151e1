import { describe, expect, it } from "vitest";
import { type SessionState, resumesPage } from "./session-store";

describe("where a sign-in lands", () => {
  it.each<[string, Pick<SessionState, "endReason" | "endedUserId">, boolean]>([
    ["the page's first sign-in keeps the address it was opened at", { endReason: null, endedUserId: null }, true],
    ["the same user after their session expired", { endReason: "session_expired", endedUserId: "usr_a" }, true],
    ["another user after a session expired", { endReason: "session_expired", endedUserId: "usr_b" }, false],
    ["anyone after a sign-out, the same user too", { endReason: "signed_out", endedUserId: "usr_a" }, false],
  ])("%s: %s", (_name, state, resumes) => {
    expect(resumesPage(state, "usr_a")).toBe(resumes);
  });
});
