// Lint for the front-end and the development back-end. eslint-plugin-compat checks every web API
// the page uses against the browserslist of package.json ("chrome 102": Qt 6.4's WebEngine).
import path from "node:path";
import { fileURLToPath } from "node:url";
import compat from "eslint-plugin-compat";
import tseslint from "typescript-eslint";

// The layers of src/, imported one way only: app → features → phone → shared → contracts. A
// feature never imports another feature's files; contracts import nothing but zod and each other.
// Specifiers are resolved first, so "../../other-feature/x" is judged like "@/features/other-feature/x".
const SRC = fileURLToPath(new URL("./src/", import.meta.url));
// src/test/ (test support) and main.tsx are no layer: every test may use the first.
const RANK = { contracts: 0, shared: 1, phone: 2, features: 3, app: 4 };
function areaOf(file) {
  const rel = path.relative(SRC, file);
  if (rel.startsWith("..") || path.isAbsolute(rel)) return null;
  const [top, name] = rel.split(path.sep);
  return top === "features" ? { layer: top, feature: name } : { layer: top };
}
const layers = {
  meta: { type: "problem", schema: [] },
  create(context) {
    const from = areaOf(context.filename);
    if (!from || !(from.layer in RANK)) return {};
    const check = (source) => {
      const spec = source?.value;
      if (typeof spec !== "string") return;
      const report = (message) => context.report({ node: source, message });
      if (!spec.startsWith(".") && !spec.startsWith("@/")) {
        if (from.layer === "contracts" && spec !== "zod" && spec !== "zod/mini") report("contracts import only zod and other contracts");
        return;
      }
      if (from.layer === "contracts" && spec.startsWith("@/")) {
        report("contracts import other contracts by relative path (Node loads them)");
        return;
      }
      const to = areaOf(spec.startsWith("@/") ? path.join(SRC, spec.slice(2)) : path.resolve(path.dirname(context.filename), spec));
      if (!to || !(to.layer in RANK)) return;
      if (from.layer === "features" && to.layer === "features" && from.feature !== to.feature) {
        report(`the feature ${from.feature} uses shared modules, never the files of ${to.feature}`);
      } else if (RANK[to.layer] > RANK[from.layer]) {
        report(`${from.layer} does not import ${to.layer} (app → features → phone → shared → contracts)`);
      }
    };
    return {
      ImportDeclaration: (node) => check(node.source),
      ExportNamedDeclaration: (node) => check(node.source),
      ExportAllDeclaration: (node) => check(node.source),
      ImportExpression: (node) => check(node.source),
    };
  },
};

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**", "coverage/**"] },
  ...tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}"],
    ...compat.configs["flat/recommended"],
    settings: {
      // Types the page may rely on because it checks for them first.
      polyfills: [],
    },
  },
  {
    files: ["**/*.{ts,tsx}"],
    rules: {
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_" }],
      "@typescript-eslint/consistent-type-imports": ["error", { fixStyle: "inline-type-imports" }],
    },
  },
  { files: ["src/**/*.{ts,tsx}"], plugins: { velmara: { rules: { layers } } }, rules: { "velmara/layers": "error" } },
  {
    files: ["src/**/*.{ts,tsx}"],
    ignores: ["src/**/*.test.{ts,tsx}", "src/test/**"],
    rules: {
      // What eslint-plugin-compat cannot see: instance methods and newer statics.
      "no-restricted-syntax": [
        "error",
        {
          selector: "CallExpression[callee.object.name!='z'][callee.property.name=/^(union|intersection|difference|symmetricDifference|isSubsetOf|isSupersetOf|isDisjointFrom)$/]",
          message: "Set methods are not in Chromium 102",
        },
        { selector: "MemberExpression[object.name='Promise'][property.name='withResolvers']", message: "not in Chromium 102" },
      ],
    },
  },
);
