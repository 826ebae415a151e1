import { describe, expect, it } from "vitest";
import type { ApiError } from "@/shared/api/api-error";
import { useDevBackend } from "@/test/dev-backend";
import { failure, signedInClient } from "@/test/signed-in-client";
import { accountApi } from "./account-api";

const dev = useDevBackend();

describe("the account paths", () => {
  it("asks for the password before the sign-in email changes", async () => {
    const { users } = await dev.workspace();
    const http = await signedInClient(users.agent);
    const cases: Array<[string, string, string]> = [
      ["the same address", users.agent.email, "This address is already your sign-in email."],
      ["another user's address", users.owner.email, "An account with this email already exists. Sign in instead."],
      ["no address", "nobody", "One or more email addresses aren't valid. Check them and try again."],
    ];
    for (const [name, email, text] of cases) expect((await failure(accountApi.startEmailChange(http, email))).message, name).toBe(text);
    const first = (await failure(accountApi.startEmailChange(http, "new-agent@demo.velmara.test"))) as ApiError;
    expect([first.status, first.code]).toEqual([401, "recent_authentication_required"]);
    expect(((await failure(accountApi.reauthenticate(http, "wrong"))) as ApiError).code).toBe("invalid_credentials");
    await accountApi.reauthenticate(http, users.agent.password);
    const pending = await accountApi.startEmailChange(http, "new-agent@demo.velmara.test");
    expect(pending.emailChange?.email).toBe("new-agent@demo.velmara.test");
    const { code } = (await dev.control("GET", `/__test/email-changes/${users.agent.id}`)) as { code: string };
    const wrong = code === "000000" ? "111111" : "000000";
    expect((await failure(accountApi.verifyEmailChange(http, wrong))).message).toMatch(/^That code isn't right/);
    expect((await accountApi.verifyEmailChange(http, code)).user.email).toBe("new-agent@demo.velmara.test");
  });
});
