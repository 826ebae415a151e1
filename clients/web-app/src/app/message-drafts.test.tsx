// @vitest-environment jsdom
import { cleanup, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { App } from "./app";
import { useDevBackend } from "@/test/dev-backend";
import { loadAppCode, testAppServices } from "@/test/app-code";
import { BUSY_MACHINE } from "@/test/busy-machine";

const dev = useDevBackend();

beforeAll(() => loadAppCode(), 120_000);

// jsdom lays nothing out: the thread's scroll to its newest message has nowhere to go.
const scrollIntoView = Element.prototype.scrollIntoView;
beforeAll(() => {
  Element.prototype.scrollIntoView = () => {};
});
afterAll(() => {
  Element.prototype.scrollIntoView = scrollIntoView;
});

afterEach(() => {
  cleanup();
  window.localStorage.clear();
  window.sessionStorage.clear();
});

describe("an unsent text message", { timeout: 60_000 }, () => {
  it("waits in its conversation for the same user after a forced sign-out, and goes with a sign-out by choice", async () => {
    const { users } = await dev.workspace();
    const user = userEvent.setup();
    window.history.replaceState(null, "", "/messages");
    const services = testAppServices({ desktopShell: false, storage: window.localStorage });
    const { unmount } = render(<App services={services} />);
    const signIn = async () => {
      await user.type(await screen.findByLabelText("Email", {}, BUSY_MACHINE), users.agent.email);
      await user.type(screen.getByLabelText("Password"), users.agent.password);
      await user.click(screen.getByRole("button", { name: "Sign in" }));
    };
    await signIn();
    // The first sign-in loads the Messages screen's code and the conversations.
    const conversations = await screen.findByRole("list", { name: "Conversations" }, BUSY_MACHINE);
    await user.click((await within(conversations).findAllByRole("link", {}, BUSY_MACHINE))[0]!);
    const box = await screen.findByRole("textbox", { name: /^Message to / }, BUSY_MACHINE);
    await user.type(box, "Running ten minutes late");

    // The back-end forgets the session (as one restarted without its data would).
    dev.backend.store.endSessions(users.agent.id);
    void services.queryClient.invalidateQueries();
    expect(await screen.findByText("Your session expired — please sign in again.", {}, BUSY_MACHINE)).toBeTruthy();
    await signIn();
    expect(((await screen.findByRole("textbox", { name: /^Message to / }, BUSY_MACHINE)) as HTMLTextAreaElement).value).toBe("Running ten minutes late");

    // A sign-out by choice starts the next sign-in at home; the conversation holds no draft.
    await user.click(screen.getByRole("button", { name: "Sign out" }));
    await signIn();
    await user.click(await within(await screen.findByRole("navigation", { name: "Main" }, BUSY_MACHINE)).findByRole("link", { name: "Messages" }, BUSY_MACHINE));
    await user.click((await within(await screen.findByRole("list", { name: "Conversations" }, BUSY_MACHINE)).findAllByRole("link", {}, BUSY_MACHINE))[0]!);
    expect(((await screen.findByRole("textbox", { name: /^Message to / }, BUSY_MACHINE)) as HTMLTextAreaElement).value).toBe("");
    unmount();
  });
});
