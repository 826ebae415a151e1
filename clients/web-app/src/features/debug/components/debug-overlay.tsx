import { Bug } from "lucide-react";
import { Button } from "@/shared/ui/button";
import { useDebugEnabled } from "@/shared/debug/use-debug-enabled";
import { debugLine, type DebugLineInputs } from "../model/debug-line";
import "./debug-overlay.css";

// The header's "Debug" toggle (preview tools only).
export function DebugToggle() {
  const [enabled, setEnabled] = useDebugEnabled();
  return (
    <Button variant="ghost" size="sm" icon={<Bug />} aria-pressed={enabled} onClick={() => setEnabled(!enabled)}>
      Debug
    </Button>
  );
}

// One line along the bottom of the window while the toggle is on.
export function DebugOverlay({ inputs }: { inputs: DebugLineInputs }) {
  const [enabled] = useDebugEnabled();
  if (!enabled) return null;
  return (
    <div className="debug-overlay" role="status" aria-label="Debug">
      <code>{debugLine(inputs)}</code>
    </div>
  );
}
