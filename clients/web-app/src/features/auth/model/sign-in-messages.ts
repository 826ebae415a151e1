import { isApiError } from "@/shared/api/api-error";
import { NoAnswerError } from "@/shared/api/http-client";
import { PRODUCT_NAME } from "@/shared/brand/config";

export const UNREACHABLE_API_TEXT = `Can't reach the ${PRODUCT_NAME} API. Check your connection and try again.`;
export const SIGN_IN_FAILED_TEXT = "Sign-in didn't go through. Try again.";
const GOOGLE_FAILED_TEXT = "Google sign-in didn't work. Try again.";

// Codes that reach the sign-in screen (from the web API, the desktop's Google sign-in and the
// session), each with the sentence a person reads instead.
const CODE_TEXTS: Readonly<Record<string, string>> = {
  invalid_credentials: "Incorrect email or password.",
  session_expired: "Your session expired — please sign in again.",
  google_signin_unconfigured: "Google sign-in isn't set up in this build.",
  google_signin_in_progress: "A Google sign-in is already open in your browser. Finish it there, or cancel it and try again.",
  google_signin_failed: GOOGLE_FAILED_TEXT,
  google_login_failed: GOOGLE_FAILED_TEXT,
  refresh_failed: "Your session couldn't be renewed. Check your connection, then sign in again.",
  request_failed: SIGN_IN_FAILED_TEXT,
};

// A text made of a code alone ("google_signin_state_mismatch") is never shown as it is.
const CODE_SHAPE = /^[a-z][a-z0-9]*(?:_[a-z0-9]+)+$/;

// The sign-in screen's text for a failure's message.
export function signInMessage(message: string): string {
  const lower = message.trim().toLowerCase();
  for (const [code, text] of Object.entries(CODE_TEXTS)) if (lower.includes(code)) return text;
  if (lower.includes("failed to fetch") || lower.includes("networkerror") || lower.includes("load failed")) {
    return UNREACHABLE_API_TEXT;
  }
  if (lower === "" || CODE_SHAPE.test(lower)) return SIGN_IN_FAILED_TEXT;
  return message;
}

// A failure's message; for the web API's codes the sign-in screen knows, the code.
export function failureMessage(error: unknown): string {
  if (isApiError(error)) return error.code && Object.hasOwn(CODE_TEXTS, error.code) ? error.code : error.message;
  if (error instanceof NoAnswerError) return UNREACHABLE_API_TEXT;
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return "";
}
