import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Copy, PlugZap, Unplug } from "lucide-react";
import { useState } from "react";
import { errorText } from "@/shared/api/error-text";
import { useHttpClient } from "@/shared/api/http-context";
import { useIdentity } from "@/shared/session/use-identity";
import { isolated } from "@/shared/text/outside-text";
import { formatDateTime } from "@/shared/time/format-time";
import { Button } from "@/shared/ui/button";
import { Dialog } from "@/shared/ui/dialog";
import { Notice } from "@/shared/ui/notice";
import { EmptyState, Page, Spinner } from "@/shared/ui/page";
import { useToast } from "@/shared/ui/toast";
import { agentAddress, connectedAppKeys, connectedAppsApi, connectedAppsQuery } from "../api/connected-apps-api";
import type { ConnectedApp } from "@/contracts/api/connected-apps.schemas";
import { SCOPE_LABELS } from "../model/scopes";
import "./connected-apps.css";
import { failedWithoutData } from "@/shared/api/reachability";

// Settings › Connected apps: the agent clients the user let in, and what each may do.
export function ConnectedAppsScreen() {
  const http = useHttpClient();
  const { workspaceId, userId } = useIdentity();
  const queryClient = useQueryClient();
  const toast = useToast();
  const query = useQuery(connectedAppsQuery(http, workspaceId, userId));
  const [revoking, setRevoking] = useState<ConnectedApp | null>(null);
  const address = agentAddress(http);
  const revoke = useMutation({
    mutationFn: (app: ConnectedApp) => connectedAppsApi.revoke(http, app.id),
    onSuccess: (_reply, app) => {
      setRevoking(null);
      toast.show(`${isolated(app.clientName)} was disconnected.`, "success");
      void queryClient.invalidateQueries({ queryKey: connectedAppKeys.list(workspaceId, userId) });
    },
  });

  let body;
  if (query.isPending) body = <Spinner label="Loading connected apps…" />;
  else if (failedWithoutData(query)) body = <Notice tone="error">{errorText(query.error, "Connected apps could not be loaded.")}</Notice>;
  else if (query.data.apps.length === 0)
    body = (
      <EmptyState icon={<PlugZap />} title="No connected apps">
        <p>Apps you connect to your account appear here.</p>
      </EmptyState>
    );
  else
    body = (
      <ul className="connected-apps" aria-label="Connected apps">
        {query.data.apps.map((app) => (
          <li key={app.id} className="connected-app" aria-label={app.clientName}>
            <div>
              <p className="connected-app__name">{app.clientName}</p>
              <p className="connected-app__meta">
                Connected <time dateTime={app.grantedAt}>{formatDateTime(app.grantedAt)}</time>
                {app.lastUsedAt ? ` · last used ${formatDateTime(app.lastUsedAt)}` : ""}
              </p>
              <ul className="connected-app__scopes" aria-label={`What ${app.clientName} may do`}>
                {app.scopes.map((scope) => (
                  <li key={scope}>{SCOPE_LABELS[scope]}</li>
                ))}
              </ul>
            </div>
            <Button variant="danger" icon={<Unplug />} onClick={() => setRevoking(app)} aria-label={`Disconnect ${app.clientName}`}>
              Disconnect
            </Button>
          </li>
        ))}
      </ul>
    );

  return (
    <Page title="Connected apps" description="Agent clients that may act for you in this workspace.">
      <div className="connected-apps-page">
      <section className="agent-address" aria-labelledby="agent-address-title">
        <h2 id="agent-address-title" className="agent-address__title">
          Connect an agent client
        </h2>
        <p className="agent-address__text">Give your agent client this address; it will ask you here to approve what it may do.</p>
        <div className="agent-address__row">
          <code className="agent-address__value">{address}</code>
          <Button
            size="sm"
            icon={<Copy />}
            onClick={() =>
              void navigator.clipboard?.writeText(address).then(
                () => toast.show("Address copied.", "success"),
                () => toast.show("The address could not be copied; select it and copy it yourself.", "error"),
              )
            }
          >
            Copy
          </Button>
        </div>
      </section>
      {body}
      </div>
      <Dialog
        open={revoking !== null}
        title={`Disconnect ${isolated(revoking?.clientName ?? "")}?`}
        onClose={() => setRevoking(null)}
        actions={
          <>
            <Button onClick={() => setRevoking(null)}>Cancel</Button>
            <Button variant="danger" icon={<Unplug />} busy={revoke.isPending} onClick={() => revoking && revoke.mutate(revoking)}>
              Disconnect
            </Button>
          </>
        }
      >
        <p>It loses access to your account at once. To use it again, connect it again.</p>
        {revoke.isError ? <Notice tone="error">{errorText(revoke.error, "The app could not be disconnected.")}</Notice> : null}
      </Dialog>
    </Page>
  );
}
