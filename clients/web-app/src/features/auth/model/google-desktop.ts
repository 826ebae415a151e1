import { z } from "zod";

// Google sign-in in the desktop shell: the shell opens the system browser and answers the code of
// the loopback redirect, which the web API exchanges for a session.

export const googleSignInResultSchema = z.object({
  code: z.string(),
  codeVerifier: z.string(),
  redirectUri: z.string(),
  nonce: z.string(),
});
export type GoogleSignInResult = z.infer<typeof googleSignInResultSchema>;

const SILENT_CODES = new Set(["google_signin_cancelled", "google_signin_timeout"]);

// What the sign-in screen shows for a failed Google sign-in: nothing for a cancel or a time-out,
// the text otherwise, "google_login_failed" when the text is empty.
export function googleFailureText(message: string): string | null {
  if (SILENT_CODES.has(message)) return null;
  return message === "" ? "google_login_failed" : message;
}
