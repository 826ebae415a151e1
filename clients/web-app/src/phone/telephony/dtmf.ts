// Keypad input as DTMF digits: white space and anything outside 0-9, * and # is dropped.
export function dtmfDigits(input: string): string {
  return input.replace(/[^0-9*#]/g, "");
}
