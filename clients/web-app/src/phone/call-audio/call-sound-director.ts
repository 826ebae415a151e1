// When the call sounds play: the ringtone while an inbound call rings, the end-of-call tone when a
// call stops being active (not for an inbound call that only rang).

import type { TelephonyCallState } from "../telephony/types";
import { isActiveCall } from "../telephony/types";
import { type CallSounds, RINGTONE_SETTING_KEY, readSoundSetting } from "./call-sounds";

export interface CallSoundDirectorDeps {
  sounds: CallSounds;
  storage: Pick<Storage, "getItem"> | null;
  // The chosen speaker for the ringtone; null for the system default.
  ringtoneOutput(): string | null;
}

export function ringsInbound(call: TelephonyCallState): boolean {
  return call.status === "ringing" && call.direction === "inbound";
}

export class CallSoundDirector {
  private previous: TelephonyCallState = { status: "idle" };
  private ringingOn: string | null = null;

  constructor(private readonly deps: CallSoundDirectorDeps) {}

  callChanged(call: TelephonyCallState): void {
    const before = this.previous;
    this.previous = call;
    if (isActiveCall(before) && !(isActiveCall(call) && call.callId === before.callId) && !ringsInbound(before)) {
      this.deps.sounds.playEndOfCall();
    }
    this.updateRingtone(call);
  }

  // The speaker changed: a ringing call rings on again through the new one.
  outputChanged(): void {
    if (this.ringingOn === null) return;
    this.deps.sounds.stopRinging();
    this.ringingOn = null;
    this.updateRingtone(this.previous);
  }

  private updateRingtone(call: TelephonyCallState): void {
    const ring = ringsInbound(call) && readSoundSetting(this.deps.storage, RINGTONE_SETTING_KEY);
    const callId = ring && isActiveCall(call) ? call.callId : null;
    if (callId === this.ringingOn) return;
    this.deps.sounds.stopRinging();
    this.ringingOn = callId;
    if (callId !== null) this.deps.sounds.startRinging(this.deps.ringtoneOutput());
  }
}
