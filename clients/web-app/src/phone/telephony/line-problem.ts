// What a person reads when the line does not register. The adapter's message is the transport's or
// the provider's own text ("core actor error: SIP WebSocket connect failed: Connection refused"); it
// stays for the debug line and the log, and the screens say what it means for the person.

export const UNREACHABLE_TEXT = "Can't reach the phone service.";
export const SIGN_IN_REFUSED_TEXT = "The phone service didn't accept this line's sign-in.";
export const NOT_SET_UP_TEXT = "This line isn't fully set up yet.";
export const REFUSED_TEXT = "The phone service turned the line down.";
export const LINE_PROBLEM_TEXT = "The phone line couldn't connect.";

// First match wins: a missing setup and a refused sign-in say more than "couldn't reach".
const RULES: ReadonlyArray<readonly [RegExp, string]> = [
  [/config not found|no telnyx credentials|loginToken is required|secret_ref|srtp|lacks pcmu/i, NOT_SET_UP_TEXT],
  [/\b(401|403|407)\b|unauthori[sz]ed|forbidden|authenticat/i, SIGN_IN_REFUSED_TEXT],
  [/connect|refused|timed out|timeout|socket|websocket|\btls\b|network|unreachable|resolve|closed|\bdns\b|offline/i, UNREACHABLE_TEXT],
  [/REGISTER failed with \d+|granted an expiry of 0/i, REFUSED_TEXT],
];

export function lineProblemText(message: string | undefined): string {
  const text = message ?? "";
  for (const [pattern, sentence] of RULES) if (pattern.test(text)) return sentence;
  return LINE_PROBLEM_TEXT;
}
