import { type FormEvent, useState } from "react";
import { useHttpClient } from "@/shared/api/http-context";
import { Button } from "@/shared/ui/button";
import { TextField } from "@/shared/ui/field";
import { Notice } from "@/shared/ui/notice";
import { authApi } from "../api/auth-api";
import { failureMessage, signInMessage } from "../model/sign-in-messages";
import { AuthLayout } from "./auth-layout";

export function ForgotPasswordForm({ onBack }: { onBack: () => void }) {
  const http = useHttpClient();
  const [email, setEmail] = useState("");
  const [state, setState] = useState<"idle" | "sending" | "sent">("idle");
  const [error, setError] = useState<string | null>(null);
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (state === "sending") return;
    setState("sending");
    setError(null);
    try {
      await authApi.forgotPassword(http, email.trim());
      setState("sent");
    } catch (failure) {
      setError(signInMessage(failureMessage(failure)));
      setState("idle");
    }
  };
  return (
    <AuthLayout
      title="Reset your password"
      subtitle="We'll email you a link to choose a new password."
      footer={
        <button type="button" className="auth__link" onClick={onBack}>
          Back to sign in
        </button>
      }
    >
      {state === "sent" ? (
        <Notice tone="success">If an account exists for {email.trim()}, a reset link is on its way. Check your inbox.</Notice>
      ) : (
        <form className="auth__form" onSubmit={(e) => void submit(e)} noValidate>
          <TextField label="Email" type="email" autoComplete="username" value={email} onChange={(e) => setEmail(e.target.value)} required />
          {error ? <Notice tone="error">{error}</Notice> : null}
          <Button type="submit" variant="primary" busy={state === "sending"}>
            Send reset link
          </Button>
        </form>
      )}
    </AuthLayout>
  );
}
