import { createContext, useContext } from "react";
import type { HttpClient } from "./http-client";

export const HttpClientContext = createContext<HttpClient | null>(null);

// The application's one HTTP client (provided by src/app).
export function useHttpClient(): HttpClient {
  const client = useContext(HttpClientContext);
  if (!client) throw new Error("useHttpClient outside the application's providers");
  return client;
}
