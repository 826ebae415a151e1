import { describe, expect, it } from "vitest";
import { lineProblemText } from "./line-problem";

describe("what a person reads when the line does not register", () => {
  it.each<[string | undefined, string]>([
    ["core actor error: SIP WebSocket connect failed: Connection refused", "Can't reach the phone service."],
    ["core actor error: SIP REGISTER timed out after 30000ms", "Can't reach the phone service."],
    ["core actor error: SIP TLS handshake with sip.example.com:5061 failed: certificate verify failed", "Can't reach the phone service."],
    ["socket: WebSocket closed", "Can't reach the phone service."],
    ["core actor error: SIP REGISTER failed with 403 Forbidden", "The phone service didn't accept this line's sign-in."],
    ["Authentication failed", "The phone service didn't accept this line's sign-in."],
    ["core actor error: SIP REGISTER failed with 503 Service Unavailable", "The phone service turned the line down."],
    [
      "core actor error: SIP config not found. Set VELMARA_SIP_* environment variables or create infra/.dev-keys/sip-transport.env from infra/sip-transport.env.example",
      "This line isn't fully set up yet.",
    ],
    ["No Telnyx credentials for this line: neither a WebRTC login token nor a SIP login and password", "This line isn't fully set up yet."],
    ["registration failed", "The phone line couldn't connect."],
    [undefined, "The phone line couldn't connect."],
  ])("%j", (message, text) => {
    expect(lineProblemText(message)).toBe(text);
  });
});
