// Who may use the administration paths: owners and admins of the caller's workspace.
import { ReplyError, type RequestContext, apiError } from "../router";
import type { UserRecord, WorkspaceRecord } from "../store/store";

export function isAdmin(user: UserRecord): boolean {
  return user.roles.some((role) => ["owner", "admin"].includes(role.toLowerCase()));
}

export function requireAdmin(ctx: RequestContext): { user: UserRecord; workspace: WorkspaceRecord } {
  const caller = ctx.auth();
  if (!isAdmin(caller.user)) throw new ReplyError(apiError(403, "not_admin"));
  return caller;
}

// The area's own data of one kind, kept in the store's extensions.
export function extension<T>(ctx: { store: { extensions: Map<string, unknown> } }, key: string, create: () => T): T {
  let found = ctx.store.extensions.get(key) as T | undefined;
  if (found === undefined) {
    found = create();
    ctx.store.extensions.set(key, found);
  }
  return found;
}

export function iso(ms: number): string {
  return new Date(ms).toISOString();
}
