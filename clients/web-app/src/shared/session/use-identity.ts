import { useSessionState } from "./session-context";

export interface Identity {
  workspaceId: string;
  userId: string;
  userName: string;
}

/** The signed-in user and workspace (empty texts while signed out, where no screen asks). */
export function useIdentity(): Identity {
  const { session } = useSessionState();
  return {
    workspaceId: session?.user.tenantId ?? "",
    userId: session?.user.id ?? "",
    userName: session?.user.name ?? "",
  };
}
