// @vitest-environment jsdom
import { render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { API_BASE_URL } from "@/shared/api/build-settings";
import { useDevBackend } from "@/test/dev-backend";
import { App } from "./app";
import { loadAppCode, testAppServices } from "@/test/app-code";
import { BUSY_MACHINE } from "@/test/busy-machine";

const dev = useDevBackend();

beforeAll(() => loadAppCode(), 120_000);

async function signedInApp(role: "agent" | "supervisor" = "agent") {
  const { users } = await dev.workspace();
  const user = users[role];
  const reply = await fetch(`${API_BASE_URL}/auth/login`, {
    method: "POST",
    headers: { "content-type": "application/json" },
    body: JSON.stringify({ email: user.email, password: user.password }),
  });
  window.localStorage.setItem("velmara.web-app.auth-session.v1", JSON.stringify(await reply.json()));
  window.history.replaceState(null, "", "/phone");
  const services = testAppServices({ desktopShell: false, storage: window.localStorage });
  return { user, services, ...render(<App services={services} />) };
}

async function subscribed(userId: string) {
  await waitFor(
    () =>
      expect(dev.realtime.testControls!.connections()).toEqual([expect.objectContaining({ userId, channels: expect.arrayContaining([`user:${userId}`]) })]),
    BUSY_MACHINE,
  );
  // Both subscriptions re-read the recent calls once they start; let those reads land.
  await new Promise((resolve) => setTimeout(resolve, 300));
}

afterEach(() => window.localStorage.clear());

describe("the application on the real-time service", { timeout: 60_000 }, () => {
  it("re-reads the recent calls when the back-end publishes a call-session update", async () => {
    const { user, unmount } = await signedInApp();
    const recents = await screen.findByRole("region", { name: "Recent calls" }, BUSY_MACHINE);
    await waitFor(() => expect(within(recents).getAllByRole("listitem")).toHaveLength(4), BUSY_MACHINE);
    await subscribed(user.id);

    const { id } = (await dev.control("POST", "/__test/call-sessions", { userId: user.id, remoteNumber: "+15550003333" })) as { id: string };
    await new Promise((resolve) => setTimeout(resolve, 200));
    expect(within(recents).queryByText("(555) 000-3333")).toBeNull();
    await dev.control("POST", "/__test/realtime/publish", {
      channel: `user:${user.id}`,
      data: { type: "cdr.call_session.updated", payload: { callSessionId: id } },
    });
    expect(await within(recents).findByText("(555) 000-3333", {}, BUSY_MACHINE)).toBeTruthy();
    unmount();
  });

  it("subscribes again after the connection dropped and reads what it missed", async () => {
    const { user, unmount } = await signedInApp("supervisor");
    const recents = await screen.findByRole("region", { name: "Recent calls" }, BUSY_MACHINE);
    await waitFor(() => expect(within(recents).getAllByRole("listitem")).toHaveLength(4), BUSY_MACHINE);
    await subscribed(user.id);
    await dev.control("POST", "/__test/call-sessions", { userId: user.id, remoteNumber: "+15550004444" });
    expect(dev.realtime.testControls!.dropConnections({ userId: user.id })).toBe(1);
    expect(await within(recents).findByText("(555) 000-4444", {}, BUSY_MACHINE)).toBeTruthy();
    unmount();
    await waitFor(() => expect(dev.realtime.testControls!.connections()).toEqual([]), BUSY_MACHINE);
  });

  // Contacts have no publication: the open contact is read again once the connection is back.
  it("shows a contact renamed while the connection was down on the open contact page", async () => {
    const { user, services, unmount } = await signedInApp();
    await subscribed(user.id);
    const { items } = (await services.http.request("/v1/contacts?q=priya")) as { items: Array<{ id: string }> };
    const priya = items[0]!.id;
    window.history.pushState(null, "", `/contacts/${priya}`);
    window.dispatchEvent(new PopStateEvent("popstate"));
    expect(await screen.findByRole("heading", { name: "Priya Patel" }, BUSY_MACHINE)).toBeTruthy();
    await services.http.request(`/v1/contacts/${priya}`, { method: "PATCH", body: { name: "Priya Patel-Okafor" } });
    // Nothing tells the open page about the change while the connection stands.
    await new Promise((resolve) => setTimeout(resolve, 300));
    expect(screen.queryByRole("heading", { name: "Priya Patel-Okafor" })).toBeNull();
    expect(dev.realtime.testControls!.dropConnections({ userId: user.id })).toBe(1);
    expect(await screen.findByRole("heading", { name: "Priya Patel-Okafor" }, BUSY_MACHINE)).toBeTruthy();
    unmount();
  });
});
