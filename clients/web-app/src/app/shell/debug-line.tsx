import { DebugOverlay } from "@/features/debug/components/debug-overlay";
import { useDebugInputs } from "../debug-inputs";

export function DebugLine() {
  return <DebugOverlay inputs={useDebugInputs()} />;
}
