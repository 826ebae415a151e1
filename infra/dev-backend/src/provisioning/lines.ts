// The development back-end's SIP lines: where every seat's line registers (per workspace, with a
// default for all), and the WebRTC login tokens handed to the webview's SDK.
import { randomBytes } from "node:crypto";
import type { SeatRecord, Store } from "../store/store";

export interface LineSettings {
  transport: "ws" | "tls";
  // The registrar's SIP WebSocket for "ws" lines.
  wsProxyUrl: string;
  domain: string;
  registrarHost: string | null;
  port: number | null;
  codecs: string[];
  // Where the desktop finds the SIP password ("path:KEY" under the repository root).
  secretRef: string;
  provider: "telnyx" | "kazoo";
  // Whether POST .../webrtc-token issues a login for the webview's SDK.
  webrtc: boolean;
}

// The local profile's registrar (infra/local-phone/start.sh) unless the environment says otherwise.
export function defaultLineSettings(env: NodeJS.ProcessEnv = process.env): LineSettings {
  return {
    transport: env.VELMARA_DEV_LINE_TRANSPORT === "tls" ? "tls" : "ws",
    wsProxyUrl: env.VELMARA_DEV_LINE_WS_URL || "ws://127.0.0.1:25080/",
    domain: env.VELMARA_DEV_LINE_DOMAIN || "127.0.0.1",
    registrarHost: env.VELMARA_DEV_LINE_REGISTRAR_HOST || null,
    port: env.VELMARA_DEV_LINE_PORT ? Number(env.VELMARA_DEV_LINE_PORT) : null,
    codecs: ["G722", "PCMU"],
    secretRef: env.VELMARA_DEV_LINE_SECRET_REF || "infra/.dev-keys/local-line.env:VELMARA_LOCAL_SIP_PASSWORD",
    provider: "telnyx",
    webrtc: true,
  };
}

export const WEBRTC_TOKEN_TTL_MS = 60 * 60 * 1000;

interface LineData {
  byWorkspace: Map<string, Partial<LineSettings>>;
  tokens: Map<string, { seatId: string; expiresAt: number }>;
}

const KEY = "provisioning.lines";

function data(store: Store): LineData {
  let found = store.extensions.get(KEY) as LineData | undefined;
  if (!found) {
    found = { byWorkspace: new Map(), tokens: new Map() };
    store.extensions.set(KEY, found);
  }
  return found;
}

export function lineSettings(store: Store, workspaceId: string): LineSettings {
  const own = data(store);
  // The defaults come from this run's environment, also for data kept from an earlier run.
  return { ...defaultLineSettings(), ...(own.byWorkspace.get(workspaceId) ?? {}) };
}

export function setLineSettings(store: Store, workspaceId: string, settings: Partial<LineSettings>): LineSettings {
  const own = data(store);
  own.byWorkspace.set(workspaceId, { ...(own.byWorkspace.get(workspaceId) ?? {}), ...settings });
  return lineSettings(store, workspaceId);
}

// The seat's line as `configure_line` takes it.
export function resolvedLine(store: Store, seat: SeatRecord) {
  const settings = lineSettings(store, seat.workspaceId);
  return {
    seatId: seat.id,
    providerAccountId: `dev-${seat.workspaceId}`,
    registration: {
      username: seat.sipUsername,
      secretRef: settings.secretRef,
      transport: settings.transport,
      domain: settings.domain,
      codecs: settings.codecs,
      expiresSec: 300,
      ...(settings.transport === "ws" ? { wsProxyUrl: settings.wsProxyUrl } : {}),
      ...(settings.registrarHost ? { registrarHost: settings.registrarHost } : {}),
      ...(settings.port !== null ? { port: settings.port } : {}),
    },
    preset: { name: "velmara-dev", version: "1", provider: settings.provider },
  };
}

export function issueWebRtcToken(store: Store, seatId: string): { loginToken: string; expiresAt: string } {
  const loginToken = `wrt_${randomBytes(18).toString("base64url")}`;
  const expiresAt = store.now() + WEBRTC_TOKEN_TTL_MS;
  data(store).tokens.set(loginToken, { seatId, expiresAt });
  return { loginToken, expiresAt: new Date(expiresAt).toISOString() };
}

// The seat a login token was issued for, while it is valid.
export function seatOfWebRtcToken(store: Store, token: string): string | null {
  const entry = data(store).tokens.get(token);
  return entry && entry.expiresAt > store.now() ? entry.seatId : null;
}
