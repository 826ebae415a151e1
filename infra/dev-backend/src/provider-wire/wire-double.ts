// A double of the provider's WebRTC signalling for the real SDK: it answers login, reports the
// gateway registered, and relays the SDP and ICE candidates of calls between the SDK and a far-end
// page (far-end-page.ts), which holds the other RTCPeerConnection and plays the called party.

import { METHOD, type RpcMessage, callIdOf, dialogOf, gatewayState, parseRpc, request, result, rpcError, text } from "./verto";

export interface WirePeer {
  send(text: string): void;
  close(): void;
}

export interface WireHandlers {
  onText(text: string): void;
  onClose(): void;
}

export type CallDirection = "outbound" | "inbound";

export interface DoubleCall {
  callId: string;
  direction: CallDirection;
  from: string | null;
  to: string | null;
  headers: Array<{ name: string; value: string }>;
  state: "offered" | "early" | "active" | "held" | "ended";
  dtmf: string;
  endedBy: "app" | "far-end" | null;
  cause: string | null;
  startedAt: number;
}

interface SdkSession {
  peer: WirePeer;
  sessid: string;
  loggedIn: boolean;
}

export interface WireDoubleOptions {
  // Whether a login token (or login and password) belongs to a line of the back-end.
  acceptsLogin(credentials: { token: string | null; login: string | null; password: string | null }): boolean;
  log?: (line: string) => void;
}

type FarEndMessage = {
  type?: string;
  callId?: string;
  sdp?: string;
  candidate?: { candidate?: string; sdpMid?: string | null; sdpMLineIndex?: number | null } | null;
  cause?: string;
  causeCode?: number;
  sipCode?: number;
  sipReason?: string;
  from?: string;
  name?: string;
  to?: string;
  headers?: Array<{ name: string; value: string }>;
};

let sessionSequence = 0;
const HOLD_ACTIONS: Record<string, "held" | "active" | "toggle"> = { hold: "held", unhold: "active", toggleHold: "toggle" };

export class WireDouble {
  private readonly sessions = new Set<SdkSession>();
  private farEnd: WirePeer | null = null;
  private readonly calls = new Map<string, DoubleCall & { sdk: SdkSession | null }>();
  private readonly log: (line: string) => void;

  constructor(private readonly options: WireDoubleOptions) {
    this.log = options.log ?? (() => {});
  }

  callLog(): DoubleCall[] {
    return [...this.calls.values()].map(({ sdk: _sdk, ...call }) => call);
  }

  // A connection from the provider's SDK.
  sdkConnected(peer: WirePeer): WireHandlers {
    sessionSequence += 1;
    const session: SdkSession = { peer, sessid: `double-session-${sessionSequence}`, loggedIn: false };
    this.sessions.add(session);
    return {
      onText: (raw) => {
        const message = parseRpc(raw);
        if (message) this.fromSdk(session, message);
      },
      onClose: () => {
        this.sessions.delete(session);
        for (const call of this.calls.values()) {
          if (call.sdk === session && call.state !== "ended") this.endCall(call, "app", "NORMAL_CLEARING", true);
        }
      },
    };
  }

  // A connection from the far-end page; the newest one plays the far end.
  farEndConnected(peer: WirePeer): WireHandlers {
    this.farEnd?.close();
    this.farEnd = peer;
    return {
      onText: (raw) => {
        let message: FarEndMessage;
        try {
          message = JSON.parse(raw) as FarEndMessage;
        } catch {
          return;
        }
        this.fromFarEnd(message);
      },
      onClose: () => {
        if (this.farEnd === peer) this.farEnd = null;
      },
    };
  }

  private fromSdk(session: SdkSession, message: RpcMessage): void {
    const method = message.method;
    if (!method) return; // an acknowledgement of one of ours
    if (method === METHOD.login) {
      this.login(session, message);
      return;
    }
    if (!session.loggedIn) {
      session.peer.send(rpcError(message.id, -32000, "Authentication Required"));
      return;
    }
    const callId = callIdOf(message);
    const call = callId ? this.calls.get(callId) : undefined;
    switch (method) {
      case METHOD.invite: {
        if (!callId) break;
        const dialog = dialogOf(message);
        const record = {
          callId,
          direction: "outbound" as const,
          from: text(dialog.caller_id_number),
          to: text(dialog.destination_number),
          headers: Array.isArray(dialog.custom_headers) ? (dialog.custom_headers as DoubleCall["headers"]) : [],
          state: "offered" as const,
          dtmf: "",
          endedBy: null,
          cause: null,
          startedAt: Date.now(),
          sdk: session,
        };
        this.calls.set(callId, record);
        session.peer.send(result(message.id, { callID: callId, message: "CALL CREATED", sessid: session.sessid }));
        if (!this.farEnd) {
          this.log(`no far end for call ${callId}`);
          this.toSdk(record, METHOD.bye, { cause: "NO_ROUTE_DESTINATION", causeCode: 3, sipCode: 404, sipReason: "Not Found" });
          this.markEnded(record, "far-end", "NO_ROUTE_DESTINATION");
          return;
        }
        this.toFarEnd({ type: "invite", callId, sdp: text(message.params?.sdp), from: record.from, to: record.to, headers: record.headers });
        return;
      }
      case METHOD.candidate:
        if (call) {
          const params = message.params ?? {};
          this.toFarEnd({ type: "candidate", callId: call.callId, candidate: { candidate: params.candidate, sdpMid: params.sdpMid, sdpMLineIndex: params.sdpMLineIndex } });
        }
        break;
      case METHOD.endOfCandidates:
        if (call) this.toFarEnd({ type: "candidate", callId: call.callId, candidate: null });
        break;
      case METHOD.answer:
        if (call) {
          call.state = "active";
          this.toFarEnd({ type: "answer", callId: call.callId, sdp: text(message.params?.sdp) });
        }
        break;
      case METHOD.bye:
        if (call && call.state !== "ended") {
          const cause = text(message.params?.cause) ?? "NORMAL_CLEARING";
          this.toFarEnd({ type: "bye", callId: call.callId, cause });
          this.markEnded(call, "app", cause);
        }
        break;
      case METHOD.modify: {
        const action = text(message.params?.action) ?? "";
        const wanted = HOLD_ACTIONS[action];
        if (call && wanted) {
          const held = wanted === "toggle" ? call.state !== "held" : wanted === "held";
          call.state = held ? "held" : "active";
          this.toFarEnd({ type: "hold", callId: call.callId, held });
          session.peer.send(result(message.id, { callID: call.callId, action, holdState: held ? "held" : "active", sessid: session.sessid }));
          return;
        }
        break;
      }
      case METHOD.info: {
        const digits = text(message.params?.dtmf);
        if (call && digits) {
          call.dtmf += digits;
          this.toFarEnd({ type: "dtmf", callId: call.callId, digits });
        }
        break;
      }
      case METHOD.gatewayState:
        session.peer.send(result(message.id, { params: { state: "REGED" } }));
        return;
      default:
        break;
    }
    if (message.id !== undefined) session.peer.send(result(message.id, { method, sessid: session.sessid }));
  }

  private login(session: SdkSession, message: RpcMessage): void {
    const params = message.params ?? {};
    const credentials = {
      token: text(params.login_token),
      login: text(params.login),
      password: text(params.passwd) ?? text(params.password),
    };
    if (!this.options.acceptsLogin(credentials)) {
      this.log("login refused");
      session.peer.send(rpcError(message.id, -32001, "Authentication Failure"));
      return;
    }
    session.loggedIn = true;
    session.peer.send(result(message.id, { message: "logged in", sessid: session.sessid }));
    setTimeout(() => session.peer.send(gatewayState("REGED")), 10);
  }

  private fromFarEnd(message: FarEndMessage): void {
    if (message.type === "invite") {
      this.inbound(message);
      return;
    }
    const call = message.callId ? this.calls.get(message.callId) : undefined;
    if (!call || call.state === "ended") return;
    switch (message.type) {
      case "ringing":
        this.toSdk(call, METHOD.ringing, {});
        break;
      case "early":
        call.state = "early";
        this.toSdk(call, METHOD.media, { sdp: message.sdp });
        break;
      case "answer":
        call.state = "active";
        this.toSdk(call, METHOD.answer, message.sdp ? { sdp: message.sdp } : {});
        break;
      case "candidate":
        if (message.candidate?.candidate) this.toSdk(call, METHOD.candidate, { ...message.candidate });
        break;
      case "bye": {
        const cause = message.cause ?? "NORMAL_CLEARING";
        this.toSdk(call, METHOD.bye, {
          cause,
          causeCode: message.causeCode ?? 16,
          ...(message.sipCode ? { sipCode: message.sipCode } : {}),
          ...(message.sipReason ? { sipReason: message.sipReason } : {}),
        });
        this.markEnded(call, "far-end", cause);
        break;
      }
      default:
        break;
    }
  }

  // The far end calls the app: the newest logged-in SDK session gets the INVITE.
  private inbound(message: FarEndMessage): void {
    const session = [...this.sessions].reverse().find((candidate) => candidate.loggedIn);
    const callId = message.callId;
    if (!callId || !message.sdp) return;
    if (!session) {
      this.toFarEnd({ type: "bye", callId, cause: "USER_NOT_REGISTERED" });
      return;
    }
    const record = {
      callId,
      direction: "inbound" as const,
      from: message.from ?? null,
      to: message.to ?? null,
      headers: message.headers ?? [],
      state: "offered" as const,
      dtmf: "",
      endedBy: null,
      cause: null,
      startedAt: Date.now(),
      sdk: session,
    };
    this.calls.set(callId, record);
    this.toSdk(record, METHOD.invite, {
      sdp: message.sdp,
      caller_id_name: message.name ?? message.from ?? "",
      caller_id_number: message.from ?? "",
      callee_id_name: "",
      callee_id_number: message.to ?? "",
      telnyx_call_control_id: `v3:double-${callId}`,
      telnyx_session_id: `double-session-${callId}`,
      telnyx_leg_id: `double-leg-${callId}`,
      dialogParams: { custom_headers: record.headers },
    });
  }

  private endCall(call: DoubleCall & { sdk: SdkSession | null }, by: "app" | "far-end", cause: string, tellFarEnd: boolean): void {
    if (tellFarEnd) this.toFarEnd({ type: "bye", callId: call.callId, cause });
    this.markEnded(call, by, cause);
  }

  private markEnded(call: DoubleCall, by: "app" | "far-end", cause: string): void {
    call.state = "ended";
    call.endedBy = by;
    call.cause = cause;
  }

  private toSdk(call: { callId: string; sdk: SdkSession | null }, method: string, params: Record<string, unknown>): void {
    call.sdk?.peer.send(request(method, { callID: call.callId, ...params }));
  }

  private toFarEnd(message: Record<string, unknown>): void {
    this.farEnd?.send(JSON.stringify(message));
  }
}
