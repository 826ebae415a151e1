import { useId, useState } from "react";
import { readDiagnosticsFlag, writeDiagnosticsFlag } from "@/phone/call-diagnostics/diagnostics-setting";
import { useDebugEnabled } from "@/shared/debug/use-debug-enabled";
import { browserStorage } from "@/shared/session/session-store";
import { SwitchField } from "@/shared/ui/field";
import "./call-settings.css";

// The switch that records calls for a support case; offered only while the debug toggle is on,
// and calls are recorded only while both are on.
export function CallDiagnosticsSwitch() {
  const [debug] = useDebugEnabled();
  const storage = browserStorage();
  const id = useId();
  const [on, setOn] = useState(() => readDiagnosticsFlag(storage));
  if (!debug) return null;
  return (
    <section className="call-settings__section" aria-labelledby={`${id}-title`}>
      <h2 id={`${id}-title`} className="call-settings__heading">
        Diagnostics
      </h2>
      <SwitchField
        label="Capture call audio diagnostics"
        hint="Records both sides of each call with its connection statistics, for a support case. Each call is saved when it ends."
        checked={on}
        onChange={(checked) => {
          setOn(checked);
          writeDiagnosticsFlag(storage, checked);
        }}
      />
    </section>
  );
}
