import { useCallback, useRef } from "react";
import { type NavigateFunction, useNavigate as useRouterNavigate } from "react-router";

// The router's navigate, one function for the component's whole life: the plain router makes a
// new one at every address, and state built on it (a Voice Assist conversation, a subscription)
// would be made again on every navigation. It navigates as the latest one does.
export function useNavigate(): NavigateFunction {
  const navigate = useRouterNavigate();
  const latest = useRef(navigate);
  latest.current = navigate;
  return useCallback(((to: unknown, options?: unknown) => (latest.current as (to: unknown, options?: unknown) => unknown)(to, options)) as NavigateFunction, []);
}
