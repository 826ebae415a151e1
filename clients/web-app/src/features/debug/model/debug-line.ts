// The one-line debug overlay of the preview tools: how calls are set up and going, at a glance.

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

// The registration as the debug line shows it: its status, and a failure's own text.
export function registrationDebugText(registration: { status: string; message?: string }): string {
  return registration.status === "failed" && registration.message ? `failed (${registration.message})` : registration.status;
}
