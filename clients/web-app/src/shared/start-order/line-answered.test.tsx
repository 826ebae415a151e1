// @vitest-environment jsdom
import { render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { LineAnsweredProvider, ScreenShown } from "./line-answered";

describe("ScreenShown", () => {
  it("tells the start once a screen shows its content, and not before", () => {
    const shown = vi.fn();
    const { rerender } = render(
      <LineAnsweredProvider value={new Promise(() => {})} onScreenShown={shown}>
        <p>Loading your workspace…</p>
      </LineAnsweredProvider>,
    );
    expect(shown).not.toHaveBeenCalled();
    rerender(
      <LineAnsweredProvider value={new Promise(() => {})} onScreenShown={shown}>
        <ScreenShown />
        <p>Ready for calls</p>
      </LineAnsweredProvider>,
    );
    expect(shown).toHaveBeenCalledTimes(1);
  });

  it("needs no listener", () => {
    expect(() => render(<ScreenShown />)).not.toThrow();
  });
});
