// @vitest-environment jsdom
import { render } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { isolated } from "../text/outside-text";
import { Dialog } from "./dialog";
import { Sentence } from "./sentence";

describe("Sentence", () => {
  it("shows each outside text of a sentence in a <bdi>, with no invisible marks left", () => {
    const { container } = render(
      <p>
        <Sentence>{`${isolated("Evil \u202Eppa")} is connected`}</Sentence>
      </p>,
    );
    const paragraph = container.querySelector("p")!;
    expect(paragraph.innerHTML).toBe("<bdi>Evil ppa</bdi> is connected");
    expect(paragraph.textContent).toBe("Evil ppa is connected");
  });

  it("leaves a sentence of our own and anything that is not a string as it is", () => {
    const { container } = render(
      <div>
        <Sentence>No connected apps</Sentence>
        <Sentence>
          <em>given</em>
        </Sentence>
      </div>,
    );
    expect(container.firstElementChild!.innerHTML).toBe("No connected apps<em>given</em>");
  });

  it("is how the kit shows its titles", () => {
    const { container } = render(<Dialog open={false} title={`Disconnect ${isolated("Claude")}?`} onClose={() => undefined} />);
    expect(container.querySelector("h2")!.innerHTML).toBe("Disconnect <bdi>Claude</bdi>?");
  });
});
