// @vitest-environment jsdom
import { cleanup, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { App } from "./app";
import { useDevBackend } from "@/test/dev-backend";
import { loadAppCode, testAppServices } from "@/test/app-code";

const dev = useDevBackend();

beforeAll(() => loadAppCode(), 120_000);

function renderApp() {
  window.history.replaceState(null, "", "/phone");
  const services = testAppServices({ desktopShell: false, storage: window.localStorage });
  return { services, ...render(<App services={services} />) };
}

afterEach(() => {
  cleanup();
  window.localStorage.clear();
});

describe("sign-in screen", { timeout: 30_000 }, () => {
  it("signs in once however often the button is pressed, then signs out", async () => {
    const { users } = await dev.workspace();
    const user = userEvent.setup();
    const { unmount } = renderApp();
    await user.type(await screen.findByLabelText("Email"), users.supervisor.email);
    await user.type(screen.getByLabelText("Password"), users.supervisor.password);
    const button = screen.getByRole("button", { name: "Sign in" });
    await user.click(button);
    await user.click(button).catch(() => undefined);
    const nav = await screen.findByRole("navigation", { name: "Main" });
    expect(within(nav).getByRole("link", { name: "Live" })).toBeTruthy();
    expect(dev.backend.store.requests.filter((r) => r.path === "/auth/login")).toHaveLength(1);
    expect(JSON.parse(window.localStorage.getItem("velmara.web-app.auth-session.v1") ?? "{}")).toMatchObject({ user: { id: users.supervisor.id } });

    await user.click(screen.getByRole("button", { name: "Sign out" }));
    await screen.findByRole("heading", { name: "Sign in" });
    expect(window.localStorage.getItem("velmara.web-app.auth-session.v1")).toBeNull();
    unmount();
  });

  it("asks for both fields before it asks the API", async () => {
    const user = userEvent.setup();
    const before = dev.backend.store.requests.length;
    const { unmount } = renderApp();
    await user.click(await screen.findByRole("button", { name: "Sign in" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Enter your email and password.");
    expect(dev.backend.store.requests.length).toBe(before);
    unmount();
  });

  it("tells an expired session apart on the sign-in screen", async () => {
    const { users } = await dev.workspace();
    const user = userEvent.setup();
    const { services, unmount } = renderApp();
    await user.type(await screen.findByLabelText("Email"), users.agent.email);
    await user.type(screen.getByLabelText("Password"), users.agent.password);
    await user.click(screen.getByRole("button", { name: "Sign in" }));
    await screen.findByRole("navigation", { name: "Main" });
    services.session.end("session_expired");
    await waitFor(() => expect(screen.getByText("Your session expired — please sign in again.")).toBeTruthy());
    unmount();
  });
});
