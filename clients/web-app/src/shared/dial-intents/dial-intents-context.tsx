import { createContext, useContext } from "react";
import { DialIntentStore } from "./dial-intents";

export const DialIntentsContext = createContext<DialIntentStore>(new DialIntentStore());

export function useDialIntents(): DialIntentStore {
  return useContext(DialIntentsContext);
}
