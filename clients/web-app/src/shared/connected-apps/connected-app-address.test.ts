import { describe, expect, it } from "vitest";
import { connectedAppAddress } from "./connected-app-address";

describe("connected-app address", () => {
  it.each([
    ["https://api.velmara.example", "https://api.velmara.example/mcp"],
    ["https://api.velmara.example/", "https://api.velmara.example/mcp"],
    ["http://127.0.0.1:3000", "http://127.0.0.1:3000/mcp"],
  ])("is %s followed by /mcp", (base, address) => {
    expect(connectedAppAddress(base)).toBe(address);
  });
});
