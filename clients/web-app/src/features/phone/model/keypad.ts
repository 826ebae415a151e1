// The dial pad: twelve keys, three a row, with the letters printed under the digits.
export const KEYPAD_KEYS: ReadonlyArray<{ key: string; letters: string }> = [
  { key: "1", letters: "" },
  { key: "2", letters: "ABC" },
  { key: "3", letters: "DEF" },
  { key: "4", letters: "GHI" },
  { key: "5", letters: "JKL" },
  { key: "6", letters: "MNO" },
  { key: "7", letters: "PQRS" },
  { key: "8", letters: "TUV" },
  { key: "9", letters: "WXYZ" },
  { key: "*", letters: "" },
  { key: "0", letters: "+" },
  { key: "#", letters: "" },
];

// A typed key that sounds a keypad tone: one keypad character, without Ctrl or Cmd held.
export function soundsKeypadTone(event: { key: string; ctrlKey: boolean; metaKey: boolean }): boolean {
  return !event.ctrlKey && !event.metaKey && event.key.length === 1 && "0123456789*#".includes(event.key);
}
