import { loadNumberRules } from "@/shared/phone-numbers/phone-number";

// What the start of the page leaves for later: loaded once the line has answered (or at the
// latest a few seconds after the start), so that the start carries what the Phone screen needs.
export function loadLaterCode(lineAnswered: Promise<void>): void {
  void lineAnswered.then(() =>
    loadNumberRules().catch((error: unknown) =>
      console.warn("[app] code for later could not be loaded yet", error),
    ),
  );
}
