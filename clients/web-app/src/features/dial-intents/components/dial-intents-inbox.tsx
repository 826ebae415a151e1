import { useEffect, useRef } from "react";
import { useNavigate } from "@/shared/router/use-navigate";
import { useDialEntry } from "@/shared/dial-intents/dial-entry-context";
import { useSessionState } from "@/shared/session/session-context";
import { browserStorage } from "@/shared/session/session-store";
import { useTelephony } from "@/phone/telephony/telephony-context";
import { isActiveCall } from "@/phone/telephony/types";
import { readAutoCall } from "../model/auto-call-setting";
import { DialIntentInbox, type DialTelephony, type InboxClock } from "../model/dial-intent-inbox";
import { browserDialStores } from "../model/intake";

const clock: InboxClock = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => window.setTimeout(fn, ms),
  clearTimeout: (handle) => window.clearTimeout(handle as number),
};

// The full phone-number metadata is large: it is loaded when the first request is taken.
const loadRules = () => import("../model/phone-rules");

// Takes the requests to dial that were parked for the signed-in user and puts them into the
// dialler, for as long as the signed-in application is on screen.
export function DialIntentsInbox() {
  const { session } = useSessionState();
  const userId = session?.user.id ?? null;
  const { controller, line } = useTelephony();
  const entry = useDialEntry();
  // Read through a ref: the inbox (and an automatic call it may have armed) outlives navigation.
  const navigateTo = useNavigate();
  const navigate = useRef(navigateTo);
  useEffect(() => {
    navigate.current = navigateTo;
  }, [navigateTo]);

  useEffect(() => {
    if (!userId) return;
    const telephony: DialTelephony = {
      callActive: () => isActiveCall(controller.getState().call),
      canDial: () => controller.canDial(),
      dial: (number) => controller.dial(number),
      subscribe: (listener) => {
        const offCall = controller.subscribe(() => listener());
        const offLine = line.subscribe(() => listener());
        return () => {
          offCall();
          offLine();
        };
      },
    };
    const inbox = new DialIntentInbox({
      stores: browserDialStores(window),
      userId,
      telephony,
      entry,
      openPhone: () => void navigate.current("/phone"),
      autoCallOn: () => readAutoCall(browserStorage(), userId),
      rules: loadRules,
      clock,
      log: console,
    });
    return inbox.start(window);
  }, [userId, controller, line, entry]);

  return null;
}
