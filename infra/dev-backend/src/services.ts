import { providerWireService } from "./provider-wire/service";
import { realtimeService } from "./realtime/service";
import type { ServiceDefinition } from "./service-definition";

// The services the server entry starts beside the HTTP API.
export const services: ServiceDefinition[] = [realtimeService, providerWireService];
