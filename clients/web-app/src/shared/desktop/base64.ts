// Base64 of a byte body, quickly enough for a call's tens of megabytes of diagnostics: each three
// bytes become four characters through a table of every 12-bit value's two characters, written
// as ASCII bytes and read back as text a block at a time. (A Blob read as a data URL, the
// browser's own encoder, copies the body through the browser process and took seconds.)

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes per block: a multiple of 3, so that only the body's last block has padding. A block's
// text (1 MiB) is also one part of a body handed over in parts.
export const BASE64_BLOCK = 3 * 262_144;

let pairs: Uint16Array | null = null;
let scratch: Uint8Array | null = null;

// The two characters of each 12-bit value as one 16-bit word in the platform's byte order.
function pairTable(): Uint16Array {
  if (pairs) return pairs;
  const table = new Uint16Array(4096);
  const bytes = new Uint8Array(table.buffer);
  for (let value = 0; value < 4096; value += 1) {
    bytes[2 * value] = ALPHABET.charCodeAt(value >> 6);
    bytes[2 * value + 1] = ALPHABET.charCodeAt(value & 63);
  }
  pairs = table;
  return table;
}

// The length of the Base64 text of `byteLength` bytes.
export function base64Length(byteLength: number): number {
  return Math.ceil(byteLength / 3) * 4;
}

// The text of at most one block, with padding when its length is not a multiple of 3.
export function base64EncodeBlock(bytes: Uint8Array): string {
  if (bytes.length > BASE64_BLOCK) throw new RangeError("more than one Base64 block");
  const table = pairTable();
  const out = (scratch ??= new Uint8Array((BASE64_BLOCK / 3) * 4));
  const words = new Uint16Array(out.buffer);
  const end = bytes.length;
  const whole = end - (end % 3);
  let word = 0;
  for (let i = 0; i < whole; i += 3) {
    const triple = ((bytes[i] as number) << 16) | ((bytes[i + 1] as number) << 8) | (bytes[i + 2] as number);
    words[word++] = table[triple >>> 12] as number;
    words[word++] = table[triple & 4095] as number;
  }
  let written = word * 2;
  if (whole < end) {
    const first = bytes[whole] as number;
    const second = whole + 1 < end ? (bytes[whole + 1] as number) : 0;
    out[written++] = ALPHABET.charCodeAt(first >> 2);
    out[written++] = ALPHABET.charCodeAt(((first & 3) << 4) | (second >> 4));
    out[written++] = whole + 1 < end ? ALPHABET.charCodeAt((second & 15) << 2) : 61;
    out[written++] = 61;
  }
  return new TextDecoder("latin1").decode(out.subarray(0, written));
}

export function base64Encode(body: Uint8Array): string {
  const blocks: string[] = [];
  for (let at = 0; at < body.length; at += BASE64_BLOCK) blocks.push(base64EncodeBlock(body.subarray(at, at + BASE64_BLOCK)));
  return blocks.join("");
}
