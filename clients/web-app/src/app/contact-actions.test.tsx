// @vitest-environment jsdom
import { render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { API_BASE_URL } from "@/shared/api/build-settings";
import { useDevBackend } from "@/test/dev-backend";
import { App } from "./app";
import { loadAppCode, testAppServices } from "@/test/app-code";

const dev = useDevBackend();

beforeAll(() => loadAppCode(), 120_000);

afterEach(() => window.localStorage.clear());

// A contact's numbers offer Text only where the workspace texts.
describe("a contact's number actions", () => {
  it.each([
    ["texting on", {}, true],
    ["texting off", { messaging: false }, false],
  ])("with %s", async (_, features, texts) => {
    const { users } = await dev.workspace(features);
    const reply = await fetch(`${API_BASE_URL}/auth/login`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ email: users.agent.email, password: users.agent.password }),
    });
    const session = (await reply.json()) as { accessToken: string };
    const found = await fetch(`${API_BASE_URL}/v1/contacts?phone=${encodeURIComponent("+14155550142")}`, {
      headers: { authorization: `Bearer ${session.accessToken}` },
    });
    const { items } = (await found.json()) as { items: Array<{ id: string }> };
    window.localStorage.setItem("velmara.web-app.auth-session.v1", JSON.stringify(session));
    window.history.replaceState(null, "", `/contacts/${items[0]!.id}`);
    const services = testAppServices({ desktopShell: false, storage: window.localStorage });
    const { unmount } = render(<App services={services} />);
    expect(await screen.findByRole("link", { name: "Call (415) 555-0142" }, { timeout: 10_000 })).toBeTruthy();
    if (texts) {
      expect(await screen.findByRole("link", { name: "Text (415) 555-0142" }, { timeout: 10_000 })).toBeTruthy();
    } else {
      // Once the workspace's features have been read, the screen knows it may not offer Text.
      await waitFor(() => expect(services.queryClient.getQueryCache().findAll({ queryKey: ["features"] })[0]?.state.status).toBe("success"), { timeout: 10_000 });
      expect(screen.queryByRole("link", { name: "Text (415) 555-0142" })).toBeNull();
    }
    unmount();
  });
});
