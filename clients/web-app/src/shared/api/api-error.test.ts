import { describe, expect, it } from "vitest";
import { ApiError, ERROR_CODE_TEXTS, apiErrorMessage } from "./api-error";

describe("ApiError message", () => {
  it("has a text for each of the web API's codes", () => {
    // 44 codes with a table text, and phone_number_already_owned with its own rule.
    expect(Object.keys(ERROR_CODE_TEXTS)).toHaveLength(44);
    for (const text of Object.values(ERROR_CODE_TEXTS)) expect(text.length).toBeGreaterThan(10);
  });

  it.each([
    ["insufficient_scope", "You don't have permission to do that yet. Ask an admin for access."],
    ["invalid_body", "That didn't go through — some of the information wasn't valid. Please try again."],
    ["invalid_params", "That didn't go through — some of the information wasn't valid. Please try again."],
    ["invalid_query", "That didn't go through — some of the information wasn't valid. Please try again."],
    ["invalid_request", "That didn't go through — some of the information wasn't valid. Please try again."],
    ["not_authenticated", "Your session expired. Please sign in again."],
    ["rate_limited", "Too many attempts. Wait a few minutes and try again."],
    ["wrapup_call_in_progress", "You are still on this call. Finish it, then save the wrap-up."],
    ["opted_out", "This recipient opted out. They must text START before you can send again."],
  ])("%s gives its text", (code, text) => {
    expect(new ApiError(400, { error: code, message: "server text" }).message).toBe(text);
  });

  it.each(["no_workspace_access", "service_misconfigured"])("%s names the product", (code) => {
    expect(apiErrorMessage({ status: 403, code, body: { error: code } })).toContain("Velmara");
  });

  it.each([
    ["number and contact", { phoneNumber: "+14155550142", contactId: "ct_1" }, "Phone number +14155550142 is already owned by another contact (ct_1)."],
    ["number only", { phoneNumber: "+14155550142" }, "Phone number +14155550142 is already owned by another contact."],
    ["neither", {}, "This phone number is already owned by another contact."],
  ])("phone_number_already_owned with %s", (_name, extra, text) => {
    expect(new ApiError(409, { error: "phone_number_already_owned", ...extra }).message).toBe(text);
  });

  it.each([
    ["an unknown code with a message", 400, { error: "odd", message: "Something odd" }, "", "Something odd"],
    ["an unknown code alone", 400, { error: "invalid_credentials" }, "Unauthorized", "That didn't go through. Try again in a moment."],
    ["no code, only a status text", 502, "<html>", "Bad Gateway", "That didn't go through. Try again in a moment."],
    ["nothing at all", 500, null, "", "That didn't go through. Try again in a moment."],
    ["an error that is not a string", 500, { error: 42 }, "", "That didn't go through. Try again in a moment."],
  ])("%s", (_name, status, body, statusText, text) => {
    const error = new ApiError(status, body, statusText);
    expect(error.message).toBe(text);
    expect(error.status).toBe(status);
    expect(error.body).toEqual(body);
  });

  it("keeps the body's error string as the code", () => {
    expect(new ApiError(401, { error: "recent_authentication_required" }).code).toBe("recent_authentication_required");
    expect(new ApiError(401, { error: 7 }).code).toBeUndefined();
  });
});
