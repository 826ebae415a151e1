import { useQuery } from "@tanstack/react-query";
import { useEffect, useRef } from "react";
import { featuresQuery } from "@/shared/access/features-query";
import { useHttpClient } from "@/shared/api/http-context";
import { CONNECT_TONE_SETTING_KEY, readSoundSetting } from "@/phone/call-audio/call-sounds";
import { browserStorage } from "@/shared/session/session-store";
import { useSessionState } from "@/shared/session/session-context";
import { useTelephony } from "@/phone/telephony/telephony-context";
import { FEATURE_REREAD_MS, firstWordHoldOn } from "../model/hold-switch";

// Tells the WebRTC phone whether to hold the first words of an accepted call (the account's
// feature, read again every 60 s, also while the page is in the background) and plays the connect
// tone when the caller can hear the user.
export function useFirstWordHooks(): void {
  const http = useHttpClient();
  const { session } = useSessionState();
  const { adapter, sounds } = useTelephony();
  const user = session?.user ?? null;
  const query = useQuery({
    ...featuresQuery(http, user?.tenantId ?? "", user?.id ?? ""),
    enabled: user !== null,
    refetchInterval: FEATURE_REREAD_MS,
    refetchIntervalInBackground: true,
  });
  const on = user !== null && firstWordHoldOn({ isError: query.isError, features: query.data?.features });
  const enabled = useRef(on);
  enabled.current = on;

  useEffect(() => {
    const link = adapter.capabilities.firstWordHold;
    if (!link.available) return;
    const storage = browserStorage();
    link.setFirstWordHooks({
      enabled: () => enabled.current,
      onReleased: () => {
        if (readSoundSetting(storage, CONNECT_TONE_SETTING_KEY)) sounds.playConnect();
      },
    });
    return () => link.setFirstWordHooks(null);
  }, [adapter, sounds]);
}
