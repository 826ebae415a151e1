import { useSessionState } from "./session-context";

// The signed-in user's workspace and user ids ("" when signed out), for query keys.
export function useWorkspaceIds(): { workspaceId: string; userId: string } {
  const user = useSessionState().session?.user;
  return { workspaceId: user?.tenantId ?? "", userId: user?.id ?? "" };
}
