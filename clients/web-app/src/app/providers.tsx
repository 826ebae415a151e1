import { QueryClientProvider } from "@tanstack/react-query";
import type { ReactNode } from "react";
import { HttpClientContext } from "@/shared/api/http-context";
import { DialIntentsContext } from "@/shared/dial-intents/dial-intents-context";
import { PlatformContext } from "@/shared/platform/platform-context";
import { SessionStoreContext } from "@/shared/session/session-context";
import type { AppServices } from "./services";

export function AppProviders({ services, children }: { services: AppServices; children: ReactNode }) {
  return (
    <PlatformContext.Provider value={services.platform}>
      <SessionStoreContext.Provider value={services.session}>
        <HttpClientContext.Provider value={services.http}>
          <QueryClientProvider client={services.queryClient}>
            <DialIntentsContext.Provider value={services.dialIntents}>{children}</DialIntentsContext.Provider>
          </QueryClientProvider>
        </HttpClientContext.Provider>
      </SessionStoreContext.Provider>
    </PlatformContext.Provider>
  );
}
