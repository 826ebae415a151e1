// @vitest-environment jsdom
import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter } from "react-router";
import { describe, expect, it, vi } from "vitest";
import { lazyPart } from "@/shared/ui/lazy-part";
import { ScreenFrame, lazyScreen } from "./lazy-screen";

function Hello({ name }: { name: string }) {
  return <h1>Hello {name}</h1>;
}

describe("screens and parts that load when shown", () => {
  it("offers to try again when a screen's code could not be had, and shows it once it comes", async () => {
    let online = false;
    const load = vi.fn(() => (online ? Promise.resolve(Hello) : Promise.reject(new Error("offline"))));
    const Screen = lazyScreen(load);
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "error").mockImplementation(() => {});
    render(
      <MemoryRouter>
        <ScreenFrame>
          <Screen name="Priya" />
        </ScreenFrame>
      </MemoryRouter>,
    );
    expect(await screen.findByText("This screen could not be opened.")).toBeTruthy();
    online = true;
    await userEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(await screen.findByRole("heading", { name: "Hello Priya" })).toBeTruthy();
  });

  it("shows a part once its code is here, and keeps trying while its code does not come", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const load = vi.fn<() => Promise<typeof Hello>>().mockRejectedValueOnce(new Error("offline")).mockResolvedValue(Hello);
    const Part = lazyPart(load);
    const { container } = render(<Part name="Marcus" />);
    await vi.waitFor(() => expect(load).toHaveBeenCalledTimes(1));
    expect(container.textContent).toBe("");
    await vi.advanceTimersByTimeAsync(5_000);
    expect(await screen.findByRole("heading", { name: "Hello Marcus" })).toBeTruthy();
    expect(load).toHaveBeenCalledTimes(2);
    vi.useRealTimers();
  });
});
