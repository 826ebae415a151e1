import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { type FormEvent, useState } from "react";
import { isApiError } from "@/shared/api/api-error";
import { errorText } from "@/shared/api/error-text";
import { useHttpClient } from "@/shared/api/http-context";
import { RECENT_AUTHENTICATION_REQUIRED } from "@/shared/api/http-client";
import { useSessionStore } from "@/shared/session/session-context";
import { useIdentity } from "@/shared/session/use-identity";
import { isolated } from "@/shared/text/outside-text";
import { Button } from "@/shared/ui/button";
import { Dialog } from "@/shared/ui/dialog";
import { TextField } from "@/shared/ui/field";
import { Notice } from "@/shared/ui/notice";
import { Page, Spinner } from "@/shared/ui/page";
import { useToast } from "@/shared/ui/toast";
import { accountApi, accountKeys, meQuery } from "../api/account-api";
import type { Me } from "@/contracts/api/account.schemas";
import "./account.css";
import { failedWithoutData } from "@/shared/api/reachability";

const WRONG_PASSWORD = "That password isn't right.";

function useMeCache() {
  const { workspaceId, userId } = useIdentity();
  const queryClient = useQueryClient();
  const session = useSessionStore();
  return (me: Me) => {
    queryClient.setQueryData(accountKeys.me(workspaceId, userId), me);
    session.updateUser({ name: me.user.name, email: me.user.email });
  };
}

function ProfileForm({ me }: { me: Me }) {
  const http = useHttpClient();
  const toast = useToast();
  const store = useMeCache();
  const [name, setName] = useState(me.user.name);
  const [jobTitle, setJobTitle] = useState(me.user.jobTitle ?? "");
  const [nameError, setNameError] = useState<string | null>(null);
  const save = useMutation({
    mutationFn: () => accountApi.update(http, { name: name.trim(), jobTitle: jobTitle.trim() || null }),
    onSuccess: (saved) => {
      store(saved);
      toast.show("Profile saved.", "success");
    },
  });
  return (
    <form
      className="account-card"
      aria-labelledby="profile-title"
      noValidate
      onSubmit={(event: FormEvent) => {
        event.preventDefault();
        setNameError(name.trim() === "" ? "Enter your name." : null);
        if (name.trim() !== "") save.mutate();
      }}
    >
      <h2 id="profile-title" className="account-card__title">
        Profile
      </h2>
      {save.isError ? <Notice tone="error">{errorText(save.error, "Your profile could not be saved.")}</Notice> : null}
      <TextField label="Name" value={name} onChange={(e) => setName(e.target.value)} error={nameError} autoComplete="name" />
      <TextField label="Job title" value={jobTitle} onChange={(e) => setJobTitle(e.target.value)} autoComplete="organization-title" placeholder="Optional" />
      <p className="account-card__muted">Workspace: {me.workspace.name}</p>
      <div className="account-card__actions">
        <Button type="submit" variant="primary" busy={save.isPending}>
          Save profile
        </Button>
      </div>
    </form>
  );
}

function EmailChange({ me }: { me: Me }) {
  const http = useHttpClient();
  const toast = useToast();
  const store = useMeCache();
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [confirming, setConfirming] = useState(false);
  const [password, setPassword] = useState("");
  const start = useMutation({
    mutationFn: () => accountApi.startEmailChange(http, email.trim()),
    onSuccess: (saved) => {
      store(saved);
      setEmail("");
    },
    onError: (error) => {
      // Changing how one signs in needs the password again; then it is sent once more.
      if (isApiError(error) && error.code === RECENT_AUTHENTICATION_REQUIRED) setConfirming(true);
    },
  });
  const reauthenticate = useMutation({
    mutationFn: () => accountApi.reauthenticate(http, password),
    onSuccess: () => {
      setConfirming(false);
      setPassword("");
      start.mutate();
    },
  });
  const verify = useMutation({
    mutationFn: () => accountApi.verifyEmailChange(http, code.trim()),
    onSuccess: (saved) => {
      store(saved);
      setCode("");
      toast.show(`You now sign in with ${isolated(saved.user.email)}.`, "success");
    },
  });
  const cancel = useMutation({
    mutationFn: () => accountApi.cancelEmailChange(http),
    onSuccess: () => store({ ...me, emailChange: null }),
  });
  const startError = start.isError && !(isApiError(start.error) && start.error.code === RECENT_AUTHENTICATION_REQUIRED) ? errorText(start.error, "The change could not be started.") : null;

  return (
    <section className="account-card" aria-labelledby="email-title">
      <h2 id="email-title" className="account-card__title">
        Sign-in email
      </h2>
      <p>
        You sign in with <strong>{me.user.email}</strong>.
      </p>
      {me.emailChange ? (
        <form
          className="account-card__form"
          noValidate
          onSubmit={(event: FormEvent) => {
            event.preventDefault();
            if (/^\d{6}$/.test(code.trim())) verify.mutate();
          }}
        >
          <Notice>
            We sent a code to <strong>{me.emailChange.email}</strong>. Enter it to finish the change.
          </Notice>
          {verify.isError ? <Notice tone="error">{errorText(verify.error, "The code could not be checked.")}</Notice> : null}
          <TextField label="Code" inputMode="numeric" autoComplete="one-time-code" maxLength={6} value={code} onChange={(e) => setCode(e.target.value)} />
          <div className="account-card__actions">
            <Button busy={cancel.isPending} onClick={() => cancel.mutate()}>
              Cancel the change
            </Button>
            <Button type="submit" variant="primary" busy={verify.isPending} disabled={!/^\d{6}$/.test(code.trim())}>
              Confirm new email
            </Button>
          </div>
        </form>
      ) : (
        <form
          className="account-card__form"
          noValidate
          onSubmit={(event: FormEvent) => {
            event.preventDefault();
            if (email.trim() !== "") start.mutate();
          }}
        >
          {startError ? <Notice tone="error">{startError}</Notice> : null}
          <TextField label="New sign-in email" type="email" autoComplete="email" value={email} onChange={(e) => setEmail(e.target.value)} />
          <div className="account-card__actions">
            <Button type="submit" busy={start.isPending} disabled={email.trim() === ""}>
              Change email
            </Button>
          </div>
        </form>
      )}
      <Dialog
        open={confirming}
        title="Confirm your password"
        onClose={() => setConfirming(false)}
        actions={
          <>
            <Button onClick={() => setConfirming(false)}>Cancel</Button>
            <Button type="submit" form="reauthenticate-form" variant="primary" busy={reauthenticate.isPending} disabled={password === ""}>
              Confirm
            </Button>
          </>
        }
      >
        <form
          id="reauthenticate-form"
          onSubmit={(event: FormEvent) => {
            event.preventDefault();
            if (password !== "") reauthenticate.mutate();
          }}
        >
          <p>To change the email you sign in with, enter your password.</p>
          {reauthenticate.isError ? (
            <Notice tone="error">{isApiError(reauthenticate.error) && reauthenticate.error.code === "invalid_credentials" ? WRONG_PASSWORD : errorText(reauthenticate.error, WRONG_PASSWORD)}</Notice>
          ) : null}
          <TextField label="Password" type="password" autoComplete="current-password" value={password} onChange={(e) => setPassword(e.target.value)} />
        </form>
      </Dialog>
    </section>
  );
}

// Settings › Account: the user's profile and the e-mail they sign in with.
export function AccountScreen() {
  const http = useHttpClient();
  const { workspaceId, userId } = useIdentity();
  const query = useQuery(meQuery(http, workspaceId, userId));
  return (
    <Page title="Account">
      {query.isPending ? (
        <Spinner label="Loading your account…" />
      ) : failedWithoutData(query) ? (
        <Notice tone="error">{errorText(query.error, "Your account could not be loaded.")}</Notice>
      ) : (
        <div className="account">
          <ProfileForm me={query.data} />
          <EmailChange me={query.data} />
        </div>
      )}
    </Page>
  );
}
