// The import graph of the web app, its tests and the development back-end: fails on any import loop
// (type-only imports count) and on a back-end source file that reaches into the client other than
// through src/contracts/. Run from clients/web-app.
import { createRequire } from "node:module";
import path from "node:path";
const ts = createRequire(path.resolve("package.json"))("typescript");
const repo = path.resolve("../.."), rel = (f) => path.relative(repo, f);
const edges = new Map(), problems = [];
for (const cfgPath of ["tsconfig.json", "../../infra/dev-backend/tsconfig.json"]) {
  const cfg = ts.getParsedCommandLineOfConfigFile(path.resolve(cfgPath), {}, { ...ts.sys, onUnRecoverableConfigFileDiagnostic: () => {} });
  for (const file of cfg.fileNames.map((f) => path.resolve(f))) {
    if (edges.has(file) || file.includes("node_modules")) continue;
    const targets = new Set();
    for (const ref of ts.preProcessFile(ts.sys.readFile(file), true, true).importedFiles) {
      const t = ts.resolveModuleName(ref.fileName.split("?")[0], file, cfg.options, ts.sys).resolvedModule?.resolvedFileName;
      if (!t || t.includes("node_modules")) continue;
      targets.add(path.resolve(t));
      if (rel(file).startsWith("infra/dev-backend/src/") && rel(t).startsWith("clients/web-app/") && !rel(t).startsWith("clients/web-app/src/contracts/"))
        problems.push(`${rel(file)} imports ${rel(t)}: the back-end shares only src/contracts/ with the client`);
    }
    edges.set(file, targets);
  }
}
let next = 0;   // Tarjan's strongly connected components: each of more than one file is a loop
const index = new Map(), low = new Map(), stack = [], onStack = new Set();
const visit = (v) => {
  index.set(v, next); low.set(v, next++); stack.push(v); onStack.add(v);
  for (const w of edges.get(v) ?? []) {
    if (!index.has(w)) { visit(w); low.set(v, Math.min(low.get(v), low.get(w))); }
    else if (onStack.has(w)) low.set(v, Math.min(low.get(v), index.get(w)));
  }
  if (low.get(v) !== index.get(v)) return;
  const loop = []; let w;
  do { w = stack.pop(); onStack.delete(w); loop.push(rel(w)); } while (w !== v);
  if (loop.length > 1) problems.push(`import loop: ${loop.sort().join(" <-> ")}`);
};
for (const v of edges.keys()) if (!index.has(v)) visit(v);
for (const p of problems) console.error(p);
console.log(`${edges.size} files, ${problems.length} problem(s)`);
process.exitCode = problems.length ? 1 : 0;
