import { describe, expect, it } from "vitest";
import { useDevBackend } from "@/test/dev-backend";
import { failure, signedInClient } from "@/test/signed-in-client";
import { connectedAppListSchema } from "@/contracts/api/connected-apps.schemas";
import { connectedAppsApi } from "./connected-apps-api";

const dev = useDevBackend();

async function request(scopes: string[], expiresInMs?: number): Promise<string> {
  const { id } = (await dev.control("POST", "/__test/oauth-requests", { clientName: "Claude", redirectUri: "http://127.0.0.1:9/cb", scopes, expiresInMs })) as { id: string };
  return id;
}

describe("consent and connected apps", () => {
  it("grants only what was asked and chosen, once", async () => {
    const { users } = await dev.workspace();
    const http = await signedInClient(users.agent);
    const id = await request(["account:read", "contacts:read"]);
    const cases: Array<[string, Promise<unknown>, string]> = [
      ["a scope the app did not ask for", connectedAppsApi.decide(http, id, { approve: true, scopes: ["app:control"] }), "Choose at least one of the permissions the app asked for."],
      ["no scope at all", connectedAppsApi.decide(http, id, { approve: true, scopes: [] }), "Choose at least one of the permissions the app asked for."],
      ["a request that does not exist", connectedAppsApi.decide(http, "oar_nothing", { approve: true, scopes: ["account:read"] }), "This connection request doesn't exist. Start again from the app."],
      ["an expired request", request(["account:read"], 0).then((old) => connectedAppsApi.decide(http, old, { approve: true, scopes: ["account:read"] })), "This connection request has expired. Start again from the app."],
    ];
    for (const [name, pending, text] of cases) expect((await failure(pending)).message, name).toBe(text);

    const reply = await connectedAppsApi.decide(http, id, { approve: true, scopes: ["contacts:read"] });
    expect(reply.redirectTo).toMatch(/^http:\/\/127\.0\.0\.1:9\/cb\?code=/);
    expect((await failure(connectedAppsApi.decide(http, id, { approve: true, scopes: ["contacts:read"] }))).message).toBe("This connection request was already answered.");
    const { apps } = await http.requestParsed("/v1/me/connected-apps", connectedAppListSchema);
    expect(apps.map((a) => [a.clientName, a.scopes])).toEqual([["Claude", ["contacts:read"]]]);
    // Another user does not see the grant, nor may revoke it.
    const other = await signedInClient(users.supervisor);
    expect((await other.requestParsed("/v1/me/connected-apps", connectedAppListSchema)).apps).toEqual([]);
    expect((await failure(connectedAppsApi.revoke(other, apps[0]!.id))).message).toBe("This app isn't connected.");
    await connectedAppsApi.revoke(http, apps[0]!.id);
    expect((await http.requestParsed("/v1/me/connected-apps", connectedAppListSchema)).apps).toEqual([]);
  });
});
