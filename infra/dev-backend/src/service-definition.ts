import type { Store } from "./store/store";

// Servers that run beside the HTTP API in the same process, on the same store (the real-time
// service). The server entry starts each one on `--<name>-port` (default: its own port).
export interface ServiceContext {
  store: Store;
  host: string;
  port: number;
  testMode: boolean;
}

export interface RunningService {
  name: string;
  // Where clients reach it, e.g. "ws://127.0.0.1:8000".
  url: string;
  close(): Promise<void>;
}

export interface ServiceDefinition {
  name: string;
  defaultPort: number;
  start(context: ServiceContext): Promise<RunningService>;
}
