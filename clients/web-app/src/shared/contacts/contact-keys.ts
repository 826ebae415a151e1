// Every key of one workspace's contacts starts with ["contacts", workspaceId]: a change to a contact
// reads again every list, search and caller match that may show it. Organizations have their own.
export const contactKeys = {
  all: (workspaceId: string) => ["contacts", workspaceId] as const,
  lists: (workspaceId: string) => [...contactKeys.all(workspaceId), "list"] as const,
  list: (workspaceId: string, q: string, organizationId: string | null) => [...contactKeys.lists(workspaceId), q, organizationId] as const,
  detail: (workspaceId: string, id: string) => [...contactKeys.all(workspaceId), "detail", id] as const,
  search: (workspaceId: string, q: string) => [...contactKeys.all(workspaceId), "search", q] as const,
  // The contact a call's number belongs to.
  match: (workspaceId: string) => [...contactKeys.all(workspaceId), "match"] as const,
  number: (workspaceId: string, key: string) => [...contactKeys.match(workspaceId), key] as const,
  organizations: (workspaceId: string) => ["organizations", workspaceId] as const,
  organizationList: (workspaceId: string, q: string) => [...contactKeys.organizations(workspaceId), "list", q] as const,
  organization: (workspaceId: string, id: string) => [...contactKeys.organizations(workspaceId), "detail", id] as const,
};
