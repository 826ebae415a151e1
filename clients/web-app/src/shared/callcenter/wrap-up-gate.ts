import { createContext, useContext } from "react";

// Whether an enforced wrap-up holds the next call. The wrap-ups feature sets it; the call rules
// (created with the page's telephony) read it when the user dials.
export class WrapUpGate {
  private holding = false;

  required(): boolean {
    return this.holding;
  }

  set(holding: boolean): void {
    this.holding = holding;
  }
}

export const WrapUpGateContext = createContext<WrapUpGate | null>(null);

export function useWrapUpGate(): WrapUpGate {
  const gate = useContext(WrapUpGateContext);
  if (!gate) throw new Error("useWrapUpGate outside the application's providers");
  return gate;
}
