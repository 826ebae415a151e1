import { rawQueryValue } from "./dial-intent";

export interface DialLink {
  // The query value as it stands in the address: decoding is the intent's job.
  to: string;
  id: string | null;
}

// /dial?to=…&id=… (trailing slashes aside), as the page was opened.
export function dialLinkFromAddress(pathname: string, search: string): DialLink | null {
  if (!isDialPath(pathname)) return null;
  const to = rawQueryValue(search, "to");
  if (to === null) return null;
  const id = rawQueryValue(search, "id");
  let decodedId = id;
  try {
    decodedId = id === null ? null : decodeURIComponent(id);
  } catch {
    // Left as it came.
  }
  return { to, id: decodedId };
}

export function isDialPath(pathname: string): boolean {
  return pathname.replace(/\/+$/, "") === "/dial";
}
