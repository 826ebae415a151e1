import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useHttpClient } from "@/shared/api/http-context";
import type { HttpClient } from "@/shared/api/http-client";
import { membersKeys } from "@/shared/members/members-query";
import { useWorkspaceIds } from "@/shared/session/use-workspace";
import { numbersKeys } from "@/shared/numbers/numbers-query";

// A change to the workspace's numbers; afterwards the numbers, readiness and members (whose
// lines show their numbers) are read again.
export function useNumbersMutation<A, R>(run: (http: HttpClient, args: A) => Promise<R>) {
  const http = useHttpClient();
  const queryClient = useQueryClient();
  const { workspaceId } = useWorkspaceIds();
  return useMutation({
    mutationFn: (args: A) => run(http, args),
    onSettled: async () => {
      await Promise.all([
        queryClient.invalidateQueries({ queryKey: numbersKeys.all(workspaceId) }),
        queryClient.invalidateQueries({ queryKey: membersKeys.all(workspaceId) }),
      ]);
    },
  });
}
