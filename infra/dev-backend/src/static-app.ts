import { readFile, stat } from "node:fs/promises";
import { extname, join, normalize, resolve, sep } from "node:path";

// Serves a built front-end folder with the single-page fallback (any unknown path gives the entry
// page), for the browser tests and for trying the front-end in a plain browser.

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".mjs": "text/javascript",
  ".css": "text/css",
  ".json": "application/json",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

export function staticAppHandler(folder: string): (request: Request) => Promise<Response> {
  const root = resolve(folder);
  return async (request) => {
    const { pathname } = new URL(request.url);
    let decoded: string;
    try {
      decoded = decodeURIComponent(pathname);
    } catch {
      return new Response("bad path", { status: 400 });
    }
    const candidate = normalize(join(root, decoded));
    const inside = candidate === root || candidate.startsWith(root + sep);
    let file = join(root, "index.html");
    if (inside) {
      try {
        if ((await stat(candidate)).isFile()) file = candidate;
      } catch {
        // Not a file: the entry page answers (client-side route).
      }
    }
    const body = await readFile(file);
    return new Response(body, {
      status: 200,
      headers: { "content-type": TYPES[extname(file)] ?? "application/octet-stream", "cache-control": "no-store" },
    });
  };
}
