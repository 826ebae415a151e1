import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { API_BASE_URL } from "@/shared/api/build-settings";
import { useDevBackend } from "@/test/dev-backend";
import { App } from "./app";
import { createAppServices } from "./services";

const dev = useDevBackend();

afterEach(() => {
  cleanup();
  window.localStorage.clear();
});

describe("/dial", { timeout: 30_000 }, () => {
  it("keeps the number for the Phone screen and opens it", async () => {
    const { users } = await dev.workspace();
    const session = await (await fetch(`${API_BASE_URL}/auth/login`, {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ email: users.agent.email, password: users.agent.password }),
    })).json();
    window.localStorage.setItem("velmara.web-app.auth-session.v1", JSON.stringify(session));
    window.history.replaceState(null, "", "/dial?to=%2B14155550142&id=ct_9");
    const services = createAppServices({ desktopShell: false, storage: window.localStorage });
    const { unmount } = render(<App services={services} />);
    await screen.findByRole("heading", { name: "Phone", level: 1 });
    expect(window.location.pathname).toBe("/phone");
    expect(services.dialIntents.peek()).toEqual({ to: "+14155550142", id: "ct_9", source: "link" });
    unmount();
  });
});
