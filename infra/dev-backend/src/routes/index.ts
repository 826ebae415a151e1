import type { Router } from "../router";
import { registerAccountRoutes } from "./account";
import { registerAgentControlRoutes } from "./agent-control";
import { registerAuthRoutes } from "./auth";
import { registerCallDetailRoutes } from "./call-details";
import { registerCallHandlingRoutes } from "./call-handling";
import { registerCallRoutes } from "./calls";
import { registerConnectedAppRoutes } from "./connected-apps";
import { registerContactRoutes } from "./contacts";
import { registerMessagingRoutes } from "./messaging";
import { registerCallcenterRoutes } from "./callcenter";
import { registerMonitorRoutes } from "./monitors";
import { registerTransferRoutes } from "./transfers";
import { registerWrapUpRoutes } from "./wrap-ups";
import { registerMemberRoutes } from "./members";
import { registerNumberCallHandlingRoutes } from "./number-call-handling";
import { registerNumbersAdminRoutes } from "./numbers-admin";
import { registerPresenceRoutes } from "./presence";
import { registerProvisioningRoutes } from "./provisioning";
import { registerRealtimeRoutes } from "./realtime";
import { registerTextingAdminRoutes } from "./texting-admin";

// Every area of the API, one module each. Add an area by writing routes/<area>.ts with a
// register function and listing it here.
export function registerRoutes(router: Router): void {
  registerAuthRoutes(router);
  registerAccountRoutes(router);
  registerRealtimeRoutes(router);
  registerPresenceRoutes(router);
  registerCallRoutes(router);
  registerCallDetailRoutes(router);
  registerProvisioningRoutes(router);
  registerContactRoutes(router);
  registerConnectedAppRoutes(router);
  registerMessagingRoutes(router);
  registerCallHandlingRoutes(router);
  registerCallcenterRoutes(router);
  registerTransferRoutes(router);
  registerMonitorRoutes(router);
  registerWrapUpRoutes(router);
  registerNumbersAdminRoutes(router);
  registerNumberCallHandlingRoutes(router);
  registerTextingAdminRoutes(router);
  registerMemberRoutes(router);
  registerAgentControlRoutes(router);
}
