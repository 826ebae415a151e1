// Lint for the front-end and the development back-end. eslint-plugin-compat checks every web API
// the page uses against the browserslist of package.json ("chrome 102": Qt 6.4's WebEngine).
import { readdirSync } from "node:fs";
import compat from "eslint-plugin-compat";
import tseslint from "typescript-eslint";

// Each feature folder may use its own files and shared modules, never another feature's insides.
const features = readdirSync(new URL("./src/features", import.meta.url), { withFileTypes: true })
  .filter((entry) => entry.isDirectory())
  .map((entry) => entry.name);
const featureBoundaries = features.map((feature) => ({
  files: [`src/features/${feature}/**/*.{ts,tsx}`],
  rules: {
    "no-restricted-imports": [
      "error",
      {
        patterns: [
          { group: ["@/features/*", `!@/features/${feature}`, `!@/features/${feature}/**`], message: "a feature uses shared modules, never another feature's files" },
          { group: ["@/app/*"], message: "features do not import the app" },
        ],
      },
    ],
  },
}));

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
      // Features use shared modules, never each other's insides; shared modules use no feature.
      "no-restricted-imports": "off",
    },
  },
  ...featureBoundaries,
  {
    files: ["src/shared/**/*.{ts,tsx}"],
    rules: {
      "no-restricted-imports": ["error", { patterns: [{ group: ["@/features/*", "@/app/*", "@/phone/*"], message: "shared modules import no feature, not the phone engine and not the app" }] }],
    },
  },
  {
    files: ["src/phone/**/*.{ts,tsx}"],
    rules: {
      "no-restricted-imports": ["error", { patterns: [{ group: ["@/features/*", "@/app/*"], message: "the phone engine imports no feature and not the app" }] }],
    },
  },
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
