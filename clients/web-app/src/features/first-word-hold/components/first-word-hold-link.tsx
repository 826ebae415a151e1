import { useFirstWordHooks } from "../hooks/use-first-word-hooks";

// Mounted once with the application's providers.
export function FirstWordHoldLink() {
  useFirstWordHooks();
  return null;
}
