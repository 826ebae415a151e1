import { useQuery, useQueryClient } from "@tanstack/react-query";
import { type FormEvent, useState } from "react";
import { Link, useSearchParams } from "react-router";
import { useNavigate } from "@/shared/router/use-navigate";
import { useHttpClient } from "@/shared/api/http-context";
import { useSessionStore } from "@/shared/session/session-context";
import { isolated } from "@/shared/text/outside-text";
import { Button } from "@/shared/ui/button";
import { TextField } from "@/shared/ui/field";
import { Notice } from "@/shared/ui/notice";
import { Spinner } from "@/shared/ui/page";
import { authApi } from "../api/auth-api";
import { failureMessage, signInMessage } from "../model/sign-in-messages";
import { AuthLayout } from "./auth-layout";

// /invite/accept?token=…: join a workspace from an invitation.
export function InviteAcceptScreen() {
  const http = useHttpClient();
  const store = useSessionStore();
  const queryClient = useQueryClient();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const token = params.get("token") ?? "";
  const preview = useQuery({
    queryKey: ["invite-preview", token],
    queryFn: () => authApi.previewInvite(http, token),
    enabled: token !== "",
    retry: false,
    staleTime: Infinity,
  });
  const [password, setPassword] = useState("");
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (saving || !preview.data) return;
    if (!preview.data.existingAccount && password.length < 8) return setError("Choose a password of at least 8 characters.");
    setSaving(true);
    setError(null);
    try {
      const session = await authApi.acceptInvite(http, token, preview.data.existingAccount ? undefined : password);
      queryClient.clear();
      store.signIn(session);
      navigate("/phone", { replace: true });
    } catch (failure) {
      setError(signInMessage(failureMessage(failure)));
      setSaving(false);
    }
  };

  const back = <Link className="auth__link" to="/">Back to sign in</Link>;
  if (!token || preview.isError) {
    return (
      <AuthLayout title="Join a workspace" footer={back}>
        <Notice tone="error">{token ? failureMessage(preview.error) : "This invitation link is incomplete. Open the link from the email again."}</Notice>
      </AuthLayout>
    );
  }
  if (!preview.data) {
    return (
      <AuthLayout title="Join a workspace" footer={back}>
        <Spinner label="Checking your invitation…" />
      </AuthLayout>
    );
  }
  const invite = preview.data;
  return (
    <AuthLayout
      title={`Join ${isolated(invite.workspaceName)}`}
      subtitle={invite.invitedByName ? `${isolated(invite.invitedByName)} invited ${isolated(invite.email)}.` : `An invitation for ${isolated(invite.email)}.`}
      footer={back}
    >
      <form className="auth__form" onSubmit={(e) => void submit(e)} noValidate>
        {invite.existingAccount ? null : (
          <TextField label="Choose a password" type="password" autoComplete="new-password" hint="At least 8 characters." value={password} onChange={(e) => setPassword(e.target.value)} required />
        )}
        {error ? <Notice tone="error">{error}</Notice> : null}
        <Button type="submit" variant="primary" busy={saving}>
          Accept invitation
        </Button>
      </form>
    </AuthLayout>
  );
}
