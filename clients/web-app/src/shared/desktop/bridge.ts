// The page side of the desktop host's command and event bridge. The host installs one global
// object before any page script runs; README.md beside this file fixes its name and shape.

import { cleanOutsideValue } from "../text/outside-text";

export const DESKTOP_GLOBAL_NAME = "__VELMARA_DESKTOP__";

// What the host installs. Every value crossing it is JSON text: the host's channel does not carry
// structured values faithfully.
export interface DesktopHostGlobal {
  // Resolves with the reply as JSON text, or rejects with the error as a plain string.
  invoke(name: string, argsJson: string): Promise<string>;
  // Like invoke, with a raw byte body instead of an argument object: the bytes as a Blob, which the
  // host takes as a file, or their Base64 text, whole or in parts as they are made.
  invokeRaw(name: string, body: Blob | string | RawBodyParts): Promise<string>;
  // Calls back with each payload of the named event as JSON text; resolves with a listener id.
  listen(event: string, callback: (payloadJson: string) => void): Promise<number>;
  unlisten(event: string, listenerId: number): Promise<void>;
}

// A raw body's Base64 text in parts, in order, with the whole text's length.
export interface RawBodyParts {
  length: number;
  parts: AsyncIterable<string>;
}

declare global {
  interface Window {
    __VELMARA_DESKTOP__?: DesktopHostGlobal;
  }
}

export type UnlistenFn = () => void;

export const SHELL_UNAVAILABLE = "desktop shell unavailable";

export function desktopHost(win: Window = window): DesktopHostGlobal | undefined {
  const host: unknown = win[DESKTOP_GLOBAL_NAME];
  return typeof host === "object" && host !== null ? (host as DesktopHostGlobal) : undefined;
}

// A failure's text: the string itself, an error's message, else empty.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return "";
}

function parseReply<T>(name: string, reply: string): T {
  if (reply === "") return undefined as T;
  try {
    return cleanOutsideValue(JSON.parse(reply)) as T;
  } catch {
    throw `invalid reply from ${name}`;
  }
}

// Invokes a native command. Resolves with the parsed reply; rejects with the error string.
export async function invoke<T = unknown>(
  name: string,
  args: Record<string, unknown> = {},
  win: Window = window,
): Promise<T> {
  const host = desktopHost(win);
  if (!host) throw SHELL_UNAVAILABLE;
  let reply: string;
  try {
    reply = await host.invoke(name, JSON.stringify(args));
  } catch (error) {
    throw errorText(error);
  }
  return parseReply<T>(name, reply);
}

// Invokes a native command with a raw byte body. The bytes go as a Blob: the browser engine carries
// them to the host as a file on its own threads, with no text made of them on either side.
export async function invokeRaw<T = unknown>(name: string, body: Uint8Array, win: Window = window): Promise<T> {
  const host = desktopHost(win);
  if (!host) throw SHELL_UNAVAILABLE;
  let reply: string;
  try {
    // Never a shared buffer here: the body is built in the page.
    reply = await host.invokeRaw(name, new Blob([body as Uint8Array<ArrayBuffer>]));
  } catch (error) {
    throw errorText(error);
  }
  return parseReply<T>(name, reply);
}

// Listens to a native event; resolves with the function that stops listening (safe to call twice).
export async function listen<T = unknown>(
  event: string,
  callback: (payload: T) => void,
  win: Window = window,
): Promise<UnlistenFn> {
  const host = desktopHost(win);
  if (!host) throw SHELL_UNAVAILABLE;
  let listenerId: number;
  try {
    listenerId = await host.listen(event, (payloadJson) => {
      let payload: T;
      try {
        payload = cleanOutsideValue(JSON.parse(payloadJson)) as T;
      } catch {
        console.warn("[desktop-shell] event payload is not JSON", event);
        return;
      }
      callback(payload);
    });
  } catch (error) {
    throw errorText(error);
  }
  let listening = true;
  return () => {
    if (!listening) return;
    listening = false;
    host.unlisten(event, listenerId).catch((error: unknown) => {
      console.warn("[desktop-shell] unlisten failed", event, errorText(error));
    });
  };
}
