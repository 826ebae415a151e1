import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChannelKind } from "./channels";
import { channelKind, channelName, wantedChannels } from "./channels";
import { appCommandPayloadSchema, publicationSchema } from "@/contracts/api/realtime.schemas";
import { RefreshDispatcher } from "./refresh-dispatcher";
import { isAppCommand, refreshTargets, resubscribeTargets, type RefreshTarget } from "./refresh-map";

describe("refresh map", () => {
  it.each<[ChannelKind, string, RefreshTarget[]]>([
    ["company", "message.received", ["conversations", "conversation-thread"]],
    ["company", "message.body_removed", ["conversations", "conversation-thread"]],
    ["company", "message.thread_read", ["conversations"]],
    ["user", "message.received", []],
    ["company", "cdr.call_session.updated", ["recents", "call-details"]],
    ["user", "cdr.call_session.updated", ["recents", "call-details"]],
    ["supervisor", "cdr.call_session.updated", []],
    ["user", "agent.wrapup.opened", ["wrap-ups"]],
    ["user", "agent.wrapup.completed", ["wrap-ups"]],
    ["company", "agent.wrapup.completed", ["live-board"]],
    ["supervisor", "agent.status.changed", ["live-board"]],
    ["company", "queue.entry.entered", ["live-board"]],
    ["company", "queue.entry.offered", ["live-board"]],
    ["company", "queue.entry.offer_ended", ["live-board"]],
    ["supervisor", "queue.entry.left", ["live-board"]],
    ["supervisor", "cdr.call_leg.received", ["live-board"]],
    ["user", "agent.status.changed", []],
    ["user", "agent_control.app_command", []],
    ["company", "provisioning.messaging.registration.updated", ["texting-registrations"]],
    ["user", "provisioning.messaging.registration.updated", []],
    ["company", "something.new", []],
  ])("on the %s channel, %s refreshes %j", (kind, type, targets) => {
    expect(refreshTargets(kind, { type, payload: {} })).toEqual(targets);
  });

  it.each<[ChannelKind, RefreshTarget[]]>([
    ["company", ["conversations", "conversation-thread", "recents", "call-details", "live-board", "texting-registrations"]],
    ["user", ["recents", "call-details", "wrap-ups"]],
    ["supervisor", ["live-board"]],
  ])("a (re)subscribe to the %s channel reads %j again", (kind, targets) => {
    expect(resubscribeTargets(kind)).toEqual(targets);
  });

  it("takes app commands from the user channel only", () => {
    const command = { type: "agent_control.app_command", payload: {} };
    expect(isAppCommand("user", command)).toBe(true);
    expect(isAppCommand("company", command)).toBe(false);
  });

  it("names the channels of a user and swaps the user channel for the supervisor's", () => {
    const identity = { userId: "u-1", tenantId: "t-1" };
    expect(wantedChannels(false).map((kind) => channelName(kind, identity))).toEqual(["company:t-1", "user:u-1"]);
    expect(wantedChannels(true).map((kind) => channelName(kind, identity))).toEqual(["company:t-1", "supervisor:t-1"]);
    expect(["company:t-1", "user:u-1", "supervisor:t-1", "queue:q", "nothing"].map(channelKind)).toEqual([
      "company",
      "user",
      "supervisor",
      null,
      null,
    ]);
  });
});

describe("publication shapes", () => {
  it.each([
    ["a type and a payload", { type: "x.y", payload: { a: 1 } }, true],
    ["no payload at all", { type: "x.y" }, false],
    ["a null payload", { type: "x.y", payload: null }, true],
    ["an empty type", { type: "", payload: {} }, false],
    ["a type that is not a string", { type: 5, payload: {} }, false],
    ["not an object", "cdr.call_session.updated", false],
  ])("reads a publication with %s: %s", (_name, value, ok) => {
    expect(publicationSchema.safeParse(value).success).toBe(ok);
  });

  const command = {
    commandId: "0b8f3c1e-7a52-4a8e-9c3d-2f1e0d9c8b7a",
    issuedAt: "2025-01-02T10:00:00Z",
    expiresAt: "2025-01-02T10:01:00.000+00:00",
    clientName: "Claude Desktop",
    command: { kind: "prepare_call", number: "+15551230001" },
  };

  it.each<[string, Record<string, unknown>, boolean]>([
    ["a prepare-call command", {}, true],
    ["the publication's type repeated", { type: "agent_control.app_command" }, true],
    ["a navigate command", { command: { kind: "navigate", view: "contact", id: "c-1" } }, true],
    ["another type", { type: "message.received" }, false],
    ["a command id that is no UUID", { commandId: "42" }, false],
    ["a client name over 120 characters", { clientName: "x".repeat(121) }, false],
    ["an empty client name", { clientName: "" }, false],
    ["a number starting with +0", { command: { kind: "prepare_call", number: "+0551230001" } }, false],
    ["a number of 6 digits", { command: { kind: "prepare_call", number: "+155512" } }, false],
    ["a number of 16 digits", { command: { kind: "prepare_call", number: "+1555123000112345" } }, false],
    ["a national number", { command: { kind: "prepare_call", number: "5551230001" } }, false],
    ["an unknown view", { command: { kind: "navigate", view: "admin" } }, false],
    ["an unknown kind", { command: { kind: "hang_up" } }, false],
    ["an expiry that is no time", { expiresAt: "soon" }, false],
  ])("app command: %s", (_name, change, ok) => {
    expect(appCommandPayloadSchema.safeParse({ ...command, ...change }).success).toBe(ok);
  });
});

describe("refresh dispatcher", () => {
  let refreshed: RefreshTarget[];
  let dispatcher: RefreshDispatcher;

  beforeEach(() => {
    vi.useFakeTimers();
    refreshed = [];
    dispatcher = new RefreshDispatcher((target) => refreshed.push(target));
  });

  afterEach(() => {
    dispatcher.stop();
    vi.useRealTimers();
  });

  it("refreshes call data once per 100 ms burst and everything else at once", () => {
    dispatcher.request(["recents", "call-details", "conversations"]);
    expect(refreshed).toEqual(["conversations"]);
    vi.advanceTimersByTime(60);
    dispatcher.request(["recents", "call-details"]);
    vi.advanceTimersByTime(39);
    expect(refreshed).toEqual(["conversations"]);
    vi.advanceTimersByTime(1);
    expect(refreshed).toEqual(["conversations", "recents", "call-details"]);
    dispatcher.request(["recents"]);
    vi.advanceTimersByTime(100);
    expect(refreshed).toEqual(["conversations", "recents", "call-details", "recents"]);
  });

  it("drops the waiting refreshes when stopped", () => {
    dispatcher.request(["recents"]);
    dispatcher.stop();
    vi.advanceTimersByTime(1000);
    expect(refreshed).toEqual([]);
  });
});
