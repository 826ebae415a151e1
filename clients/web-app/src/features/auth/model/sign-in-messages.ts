import { PRODUCT_NAME } from "@/shared/brand/config";

export const UNREACHABLE_API_TEXT = `Can't reach the ${PRODUCT_NAME} API. Check your connection and try again.`;

// The sign-in screen's text for a failure's message.
export function signInMessage(message: string): string {
  const lower = message.toLowerCase();
  if (lower.includes("invalid_credentials")) return "Incorrect email or password.";
  if (lower.includes("session_expired")) return "Your session expired — please sign in again.";
  if (lower.includes("failed to fetch") || lower.includes("networkerror") || lower.includes("load failed")) {
    return UNREACHABLE_API_TEXT;
  }
  return message;
}

export function failureMessage(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return "";
}
