// Base64 of a byte body, quickly enough for a call's tens of megabytes of diagnostics: each three
// bytes become four characters through a table of every 12-bit value's two characters, written
// as ASCII bytes and read back as text a block at a time. (A Blob read as a data URL, the
// browser's own encoder, copies the body through the browser process and took seconds.)

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Bytes per block: a multiple of 3, so that only the body's last block has padding.
const BLOCK = 3 * 262_144;

let pairs: Uint16Array | null = null;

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

export function base64Encode(body: Uint8Array): string {
  const table = pairTable();
  const ascii = new TextDecoder("latin1");
  const out = new Uint8Array((BLOCK / 3) * 4);
  const words = new Uint16Array(out.buffer);
  const blocks: string[] = [];
  for (let at = 0; at < body.length; at += BLOCK) {
    const end = Math.min(at + BLOCK, body.length);
    const whole = end - ((end - at) % 3);
    let word = 0;
    for (let i = at; i < whole; i += 3) {
      const triple = ((body[i] as number) << 16) | ((body[i + 1] as number) << 8) | (body[i + 2] as number);
      words[word++] = table[triple >>> 12] as number;
      words[word++] = table[triple & 4095] as number;
    }
    let written = word * 2;
    if (whole < end) {
      const first = body[whole] as number;
      const second = whole + 1 < end ? (body[whole + 1] as number) : 0;
      out[written++] = ALPHABET.charCodeAt(first >> 2);
      out[written++] = ALPHABET.charCodeAt(((first & 3) << 4) | (second >> 4));
      out[written++] = whole + 1 < end ? ALPHABET.charCodeAt((second & 15) << 2) : 61;
      out[written++] = 61;
    }
    blocks.push(ascii.decode(out.subarray(0, written)));
  }
  return blocks.join("");
}
