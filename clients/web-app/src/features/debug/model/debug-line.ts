// The one-line debug overlay of the preview tools: how calls are set up and going, at a glance.

export const DEBUG_STORAGE_KEY = "velmara.web-app.debug";

export interface DebugLineInputs {
  /** The telephony mode the build selected. */
  mode: string;
  /** Where the line configuration came from (line start-up's configuration source). */
  configSource: string;
  registration: string;
  call: { status: string; direction?: string };
  /** The call reporter's status text. */
  report: string;
}

export function debugLine(inputs: DebugLineInputs): string {
  const call =
    inputs.call.status !== "idle" && inputs.call.direction
      ? `${inputs.call.status}/${inputs.call.direction}`
      : inputs.call.status;
  return `${inputs.mode} | cfg:${inputs.configSource} | reg:${inputs.registration} | call:${call} | report:${inputs.report}`;
}

/** Whether the debug toggle is on; storage that cannot be read counts as off. */
export function readDebugEnabled(storage: Pick<Storage, "getItem"> | null): boolean {
  try {
    return storage?.getItem(DEBUG_STORAGE_KEY) === "1";
  } catch {
    return false;
  }
}

export function writeDebugEnabled(storage: Pick<Storage, "setItem" | "removeItem"> | null, enabled: boolean): void {
  try {
    if (enabled) storage?.setItem(DEBUG_STORAGE_KEY, "1");
    else storage?.removeItem(DEBUG_STORAGE_KEY);
  } catch {
    // A storage that refuses writes keeps the toggle for this page only.
  }
}
