import { useAppCommands } from "../hooks/use-app-commands";

// Listens for agent clients' commands while the user is signed in.
export function AppCommands() {
  useAppCommands();
  return null;
}
