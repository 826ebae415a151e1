import { QueryClientProvider } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { HttpClientContext } from "@/shared/api/http-context";
import { BackendReachContext } from "@/shared/api/reach-context";
import { REALTIME_ORIGIN } from "@/shared/api/build-settings";
import { DialEntryContext } from "@/shared/dial-intents/dial-entry-context";
import { PreparedCallContext } from "@/shared/prepared-call/prepared-call-context";
import { RealtimeProvider } from "@/shared/realtime/realtime-provider";
import { PlatformContext } from "@/shared/platform/platform-context";
import { SessionStoreContext } from "@/shared/session/session-context";
import { PageStorageContext } from "@/shared/storage/storage-context";
import { ToastProvider } from "@/shared/ui/toast";
import { WrapUpGateContext } from "@/shared/callcenter/wrap-up-gate";
import { CallReporterProvider } from "@/features/call-reports/hooks/call-reporter-provider";
import { MonitoringProvider } from "@/features/monitoring/hooks/monitoring-provider";
import { TransferProvider } from "@/features/transfer/hooks/transfer-provider";
import { WrapUpProvider } from "@/features/wrap-ups/hooks/wrap-up-provider";
import { FirstWordHoldLink } from "@/features/first-word-hold/components/first-word-hold-link";
import { CallRecordLinks } from "./call-record-links";
import { LineAnsweredProvider } from "@/shared/start-order/line-answered";
import { DesktopQuitLink } from "./desktop-quit-link";
import { TelephonyContext } from "@/phone/telephony/telephony-context";
import type { AppServices } from "./services";

// What a real-time refresh reads again comes with the real-time connection, after the start.
const refreshes = () => import("./realtime-refresh");

export function AppProviders({ services, children }: { services: AppServices; children: ReactNode }) {
  return (
    <LineAnsweredProvider value={services.lineAnswered} onScreenShown={services.screenShown}>
      <PlatformContext.Provider value={services.platform}>
        <PageStorageContext.Provider value={services.storage}>
        <SessionStoreContext.Provider value={services.session}>
          <HttpClientContext.Provider value={services.http}>
          <BackendReachContext.Provider value={services.reach}>
            <QueryClientProvider client={services.queryClient}>
              <RealtimeProvider
                origin={REALTIME_ORIGIN}
                onRefresh={(target, identity) => void refreshes().then((m) => m.refreshTarget(services.queryClient, target, identity))}
                onReconnected={() => void refreshes().then((m) => m.refreshAfterReconnect(services.queryClient))}
                onConnectionLost={services.checkReach}
                startAfter={services.lineAnswered}
              >
                <CallReporterProvider>
                  <ToastProvider>
                    <TelephonyContext.Provider value={services.telephony}>
                      <WrapUpGateContext.Provider value={services.wrapUpGate}>
                        <MonitoringProvider>
                          <TransferProvider>
                            <WrapUpProvider>
                              <CallRecordLinks />
                              <DesktopQuitLink />
                              <FirstWordHoldLink />
                              <PreparedCallContext.Provider value={services.preparedCalls}>
                                <DialEntryContext.Provider value={services.dialEntry}>{children}</DialEntryContext.Provider>
                              </PreparedCallContext.Provider>
                            </WrapUpProvider>
                          </TransferProvider>
                        </MonitoringProvider>
                      </WrapUpGateContext.Provider>
                    </TelephonyContext.Provider>
                  </ToastProvider>
                </CallReporterProvider>
              </RealtimeProvider>
            </QueryClientProvider>
          </BackendReachContext.Provider>
          </HttpClientContext.Provider>
        </SessionStoreContext.Provider>
        </PageStorageContext.Provider>
      </PlatformContext.Provider>
    </LineAnsweredProvider>
  );
}
