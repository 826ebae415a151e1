import { describe, expect, it } from "vitest";
import { isEditable, registrationTitle, rejectedField, sampleMessagesOf, statusTone } from "./registration-texts";

describe("registration texts", () => {
  it.each([
    ["draft", true, "plain"],
    ["submitted", false, "accent"],
    ["in_review", false, "accent"],
    ["approved", false, "success"],
    ["rejected", true, "danger"],
  ] as const)("a %s registration", (status, editable, tone) => {
    expect(isEditable({ status })).toBe(editable);
    expect(statusTone(status)).toBe(tone);
  });

  it.each([
    [{ error: "registration_field_rejected", field: "website" }, "website"],
    [{ error: "registration_field_rejected", field: "constructor" }, null],
    [{ error: "registration_field_rejected" }, null],
    [null, null],
  ])("finds the refused field in %o", (body, field) => {
    expect(rejectedField(body)).toBe(field);
  });

  it("names untitled drafts and drops empty sample messages", () => {
    expect(registrationTitle({ businessName: "  " })).toBe("Untitled registration");
    expect(sampleMessagesOf([" Hi ", ""])).toEqual(["Hi"]);
  });
});
