import { z } from "zod/mini";

// The page's content policy forbids eval: the schemas check without compiling code of their own,
// and never try to (a refused attempt still reports a policy violation). main.tsx imports this
// first, before any schema is made. The smaller form of zod brings no texts of its own: an unfitting
// reply is described in the log with the same English texts as the full form gives.
z.config({ jitless: true, ...z.locales.en() });
