import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useHttpClient } from "@/shared/api/http-context";
import type { HttpClient } from "@/shared/api/http-client";
import { membersKeys } from "@/shared/members/members-query";
import { numbersKeys } from "@/shared/numbers/numbers-query";
import { useWorkspaceIds } from "@/shared/session/use-workspace";

// A change to the members; afterwards members and invitations (and the numbers, whose owners
// may have changed) are read again.
export function useMembersMutation<A, R>(run: (http: HttpClient, args: A) => Promise<R>) {
  const http = useHttpClient();
  const queryClient = useQueryClient();
  const { workspaceId } = useWorkspaceIds();
  return useMutation({
    mutationFn: (args: A) => run(http, args),
    onSettled: async () => {
      await Promise.all([
        queryClient.invalidateQueries({ queryKey: membersKeys.all(workspaceId) }),
        queryClient.invalidateQueries({ queryKey: numbersKeys.all(workspaceId) }),
      ]);
    },
  });
}
