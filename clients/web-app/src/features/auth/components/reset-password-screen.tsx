import { type FormEvent, useState } from "react";
import { Link, useSearchParams } from "react-router";
import { useHttpClient } from "@/shared/api/http-context";
import { Button } from "@/shared/ui/button";
import { TextField } from "@/shared/ui/field";
import { Notice } from "@/shared/ui/notice";
import { authApi } from "../api/auth-api";
import { failureMessage, signInMessage } from "../model/sign-in-messages";
import { AuthLayout } from "./auth-layout";

// /reset-password?token=…: the link of the reset mail.
export function ResetPasswordScreen() {
  const http = useHttpClient();
  const [params] = useSearchParams();
  const token = params.get("token") ?? "";
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [state, setState] = useState<"idle" | "saving" | "done">("idle");
  const [error, setError] = useState<string | null>(null);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (state === "saving") return;
    if (password.length < 8) return setError("Choose a password of at least 8 characters.");
    if (password !== confirm) return setError("The two passwords don't match.");
    setState("saving");
    setError(null);
    try {
      await authApi.resetPassword(http, token, password);
      setState("done");
    } catch (failure) {
      setError(signInMessage(failureMessage(failure)));
      setState("idle");
    }
  };

  const back = <Link className="auth__link" to="/">Back to sign in</Link>;
  if (!token) {
    return (
      <AuthLayout title="Reset your password" footer={back}>
        <Notice tone="error">This reset link is incomplete. Open the link from the email again.</Notice>
      </AuthLayout>
    );
  }
  return (
    <AuthLayout title="Choose a new password" footer={back}>
      {state === "done" ? (
        <Notice tone="success">Your password was changed. Sign in with your new password.</Notice>
      ) : (
        <form className="auth__form" onSubmit={(e) => void submit(e)} noValidate>
          <TextField label="New password" type="password" autoComplete="new-password" hint="At least 8 characters." value={password} onChange={(e) => setPassword(e.target.value)} required />
          <TextField label="Confirm new password" type="password" autoComplete="new-password" value={confirm} onChange={(e) => setConfirm(e.target.value)} required />
          {error ? <Notice tone="error">{error}</Notice> : null}
          <Button type="submit" variant="primary" busy={state === "saving"}>
            Change password
          </Button>
        </form>
      )}
    </AuthLayout>
  );
}
