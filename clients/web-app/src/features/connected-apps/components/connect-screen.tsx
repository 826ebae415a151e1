import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Check, PlugZap, X } from "lucide-react";
import { type FormEvent, useState } from "react";
import { Link, useSearchParams } from "react-router";
import { errorText } from "@/shared/api/error-text";
import { useHttpClient } from "@/shared/api/http-context";
import { useIdentity } from "@/shared/session/use-identity";
import { isolated } from "@/shared/text/outside-text";
import { Button } from "@/shared/ui/button";
import { Notice } from "@/shared/ui/notice";
import { EmptyState, Page, Spinner } from "@/shared/ui/page";
import { connectedAppKeys, connectedAppsApi, oauthRequestQuery } from "../api/connected-apps-api";
import type { OAuthRequest, Scope } from "@/contracts/api/connected-apps.schemas";
import { SCOPE_LABELS } from "../model/scopes";
import "./connected-apps.css";
import { failedWithoutData } from "@/shared/api/reachability";

function Consent({ request }: { request: OAuthRequest }) {
  const http = useHttpClient();
  const { workspaceId, userId } = useIdentity();
  const queryClient = useQueryClient();
  const [chosen, setChosen] = useState<Set<Scope>>(() => new Set(request.scopes));
  const decide = useMutation({
    mutationFn: (approve: boolean) => connectedAppsApi.decide(http, request.id, { approve, scopes: approve ? request.scopes.filter((s) => chosen.has(s)) : [] }),
    onSuccess: () => void queryClient.invalidateQueries({ queryKey: connectedAppKeys.list(workspaceId, userId) }),
  });

  if (decide.isSuccess) {
    const approved = decide.variables;
    return (
      <EmptyState icon={approved ? <Check /> : <X />} title={approved ? `${isolated(request.clientName)} is connected` : `${isolated(request.clientName)} was not connected`}>
        <p>
          {approved ? "You can change what it may do, or disconnect it, under " : "Nothing was shared. You can connect apps later under "}
          <Link to="/settings/connected-apps">Settings › Connected apps</Link>.
        </p>
        <p>
          <a href={decide.data.redirectTo} rel="noopener noreferrer">
            Return to <bdi>{request.clientName}</bdi>
          </a>
        </p>
      </EmptyState>
    );
  }

  const toggle = (scope: Scope, on: boolean) =>
    setChosen((current) => {
      const next = new Set(current);
      if (on) next.add(scope);
      else next.delete(scope);
      return next;
    });
  const submit = (event: FormEvent) => {
    event.preventDefault();
    decide.mutate(true);
  };

  return (
    <form className="consent" onSubmit={submit}>
      <div className="consent__head">
        <span className="consent__icon" aria-hidden="true">
          <PlugZap />
        </span>
        <div>
          <h2 className="consent__title">
            <bdi>{request.clientName}</bdi> wants to connect to your account
          </h2>
          <p className="consent__text">Choose what it may do. You can disconnect it at any time.</p>
        </div>
      </div>
      <fieldset className="consent__scopes">
        <legend className="visually-hidden">Permissions</legend>
        {request.scopes.map((scope) => (
          <label key={scope} className="consent__scope">
            <input type="checkbox" checked={chosen.has(scope)} onChange={(e) => toggle(scope, e.target.checked)} />
            <span>{SCOPE_LABELS[scope]}</span>
          </label>
        ))}
      </fieldset>
      {decide.isError ? <Notice tone="error">{errorText(decide.error, "Your answer could not be sent. Please try again.")}</Notice> : null}
      <div className="consent__actions">
        <Button busy={decide.isPending && decide.variables === false} disabled={decide.isPending} onClick={() => decide.mutate(false)}>
          Deny
        </Button>
        <Button type="submit" variant="primary" busy={decide.isPending && decide.variables === true} disabled={chosen.size === 0 || decide.isPending}>
          Approve
        </Button>
      </div>
      {chosen.size === 0 ? <p className="consent__hint">Choose at least one permission to approve, or deny the request.</p> : null}
    </form>
  );
}

// /connect?request=…: the signed-in user approves or refuses what an agent client asks for.
export function ConnectScreen() {
  const [params] = useSearchParams();
  const requestId = params.get("request") ?? params.get("request_id") ?? "";
  const http = useHttpClient();
  const { workspaceId, userId } = useIdentity();
  const query = useQuery({ ...oauthRequestQuery(http, workspaceId, userId, requestId), enabled: requestId !== "" });
  let body;
  if (requestId === "") body = <Notice tone="error">This link has no connection request. Start again from the app.</Notice>;
  else if (query.isPending) body = <Spinner label="Loading the request…" />;
  else if (failedWithoutData(query)) body = <Notice tone="error">{errorText(query.error, "The connection request could not be loaded.")}</Notice>;
  else body = <Consent request={query.data} />;
  return <Page title="Connect an app">{body}</Page>;
}
