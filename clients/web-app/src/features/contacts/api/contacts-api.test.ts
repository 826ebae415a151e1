import { describe, expect, it } from "vitest";
import { ApiError } from "@/shared/api/api-error";
import { useDevBackend } from "@/test/dev-backend";
import { failure, signedInClient } from "@/test/signed-in-client";
import { contactsApi, organizationsApi } from "./contacts-api";
import { contactListSchema } from "@/contracts/api/contacts.schemas";

const dev = useDevBackend();

describe("the contacts paths", () => {
  it("pages through the address book by cursor and finds a number", async () => {
    const { users } = await dev.workspace();
    const http = await signedInClient(users.agent);
    const seen = new Set<string>();
    let cursor: string | null = null;
    let pages = 0;
    do {
      const page: { items: { id: string; name: string }[]; nextCursor: string | null } = await http.requestParsed(
        `/v1/contacts?limit=100${cursor ? `&cursor=${cursor}` : ""}`,
        contactListSchema,
      );
      page.items.forEach((c) => seen.add(c.id));
      cursor = page.nextCursor;
      pages++;
    } while (cursor);
    expect(seen.size).toBeGreaterThan(300);
    expect(pages).toBe(Math.ceil(seen.size / 100));
    const match = await http.requestParsed(`/v1/contacts?phone=${encodeURIComponent("(415) 555-0142")}`, contactListSchema);
    expect(match.items.map((c) => c.name)).toEqual(["Priya Patel"]);
  });

  it("answers with the texts the screens show", async () => {
    const { users } = await dev.workspace();
    const http = await signedInClient(users.agent);
    const priya = (await http.requestParsed("/v1/contacts?q=priya", contactListSchema)).items[0];
    const created = await contactsApi.create(http, { name: "Dana Whitfield", phoneNumbers: [{ e164: "+14155550177", label: "mobile" }] });
    const cases: Array<[string, Promise<unknown>, number, string]> = [
      ["a number another contact has, on create", contactsApi.create(http, { name: "Twin", phoneNumbers: [{ e164: "+14155550142", label: "work" }] }), 409, `Phone number +14155550142 is already owned by another contact (${priya?.id}).`],
      ["a number another contact has, added", contactsApi.addNumber(http, created.id, { e164: "+14155550142", label: "work" }), 409, `Phone number +14155550142 is already owned by another contact (${priya?.id}).`],
      ["a number that is no number", contactsApi.addNumber(http, created.id, { e164: "555-0142", label: "work" }), 400, "That didn't go through — some of the information wasn't valid. Please try again."],
      ["a contact without a name", contactsApi.create(http, { name: " " }), 400, "That didn't go through — some of the information wasn't valid. Please try again."],
      ["a contact that is gone", contactsApi.update(http, "ct_gone", { name: "X" }), 404, "This contact doesn't exist."],
      ["an organisation that is gone", contactsApi.link(http, created.id, "org_gone"), 404, "This organization doesn't exist."],
      ["an organisation without a name", organizationsApi.create(http, { name: "" }), 400, "That didn't go through — some of the information wasn't valid. Please try again."],
    ];
    for (const [name, request, status, text] of cases) {
      const error = await failure(request);
      expect(error, name).toBeInstanceOf(ApiError);
      expect([(error as ApiError).status, error.message], name).toEqual([status, text]);
    }
  });
});
