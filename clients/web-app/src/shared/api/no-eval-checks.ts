import { z } from "zod/mini";

// The page's content policy forbids eval: the schemas check without compiling code of their own,
// and never try to (a refused attempt still reports a policy violation). main.tsx imports this
// first, before any schema is made.
z.config({ jitless: true });
