import { z } from "zod/mini";
import type { TelephonyRegistrationState } from "./types";

// The desktop's registration record, as the `register` and `registration_state` replies and the
// "registration-state" event carry it.
export const registrationPayloadSchema = z.object({
  contact: z.nullish(z.string()),
  expires: z.nullish(z.number()),
  message: z.nullish(z.string()),
  status: z.enum(["unregistered", "registering", "registered", "failed"]),
});

export type RegistrationStatePayload = z.infer<typeof registrationPayloadSchema>;

export function registrationFromPayload(payload: RegistrationStatePayload): TelephonyRegistrationState {
  switch (payload.status) {
    case "registered":
      return payload.expires ? { status: "registered", expires: payload.expires } : { status: "registered" };
    case "failed":
      return { status: "failed", message: payload.message ?? "registration failed" };
    default:
      return { status: payload.status };
  }
}

// A provider error code as a short identifier: "Hold failed!" becomes "hold_failed", 44001 "44001".
export function normaliseErrorCode(raw: string): string {
  return raw
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "_")
    .replace(/^_+|_+$/g, "")
    .slice(0, 64);
}

function field(value: unknown, key: string): unknown {
  return typeof value === "object" && value !== null ? (value as Record<string, unknown>)[key] : undefined;
}

function presentText(value: unknown): string | undefined {
  if (typeof value === "string" && value !== "") return value;
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  return undefined;
}

// The raw code of an SDK error or error event: its code (or its inner error's), else its name.
export function sdkErrorRawCode(error: unknown): string | undefined {
  const inner = field(error, "error");
  return (
    presentText(field(inner, "code")) ??
    presentText(field(error, "code")) ??
    presentText(field(inner, "name")) ??
    presentText(field(error, "name"))
  );
}

export function sdkErrorCode(error: unknown): string {
  const raw = sdkErrorRawCode(error);
  const code = raw === undefined ? "" : normaliseErrorCode(raw);
  return code === "" ? "sdk_error" : code;
}

// An error's text: an Error's message, else its error field's message, else its own message
// field, else its JSON text.
export function sdkErrorMessage(error: unknown): string {
  if (error instanceof Error) return error.message;
  const innerMessage = field(field(error, "error"), "message");
  if (typeof innerMessage === "string") return innerMessage;
  const ownMessage = field(error, "message");
  if (typeof ownMessage === "string") return ownMessage;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}
