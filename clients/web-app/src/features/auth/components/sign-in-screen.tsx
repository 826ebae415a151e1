import { type FormEvent, useState } from "react";
import { Button } from "@/shared/ui/button";
import { TextField } from "@/shared/ui/field";
import { Notice } from "@/shared/ui/notice";
import { useSessionState } from "@/shared/session/session-context";
import { useSignIn } from "../hooks/use-sign-in";
import { signInMessage } from "../model/sign-in-messages";
import { AuthLayout } from "./auth-layout";
import { ForgotPasswordForm } from "./forgot-password-form";

type Mode = "sign-in" | "sign-up" | "forgot";

// Shown at any address while signed out (the address is kept for after sign-in).
export function SignInScreen() {
  const [mode, setMode] = useState<Mode>("sign-in");
  const actions = useSignIn();
  const { endReason, refreshProblem } = useSessionState();
  const switchTo = (next: Mode) => {
    actions.setError(null);
    setMode(next);
  };

  if (mode === "forgot") return <ForgotPasswordForm onBack={() => switchTo("sign-in")} />;
  if (mode === "sign-up") return <SignUpForm actions={actions} onBack={() => switchTo("sign-in")} />;

  const expired = endReason === "session_expired" && !actions.error ? signInMessage("session_expired") : null;
  return (
    <AuthLayout
      title="Sign in"
      subtitle="Use your work email to continue."
      footer={
        <p>
          New to Velmara?{" "}
          <button type="button" className="auth__link" onClick={() => switchTo("sign-up")}>
            Start your workspace
          </button>
        </p>
      }
    >
      <PasswordForm actions={actions} onForgot={() => switchTo("forgot")} />
      {actions.googleAvailable ? <GoogleSection actions={actions} /> : null}
      {expired ? <Notice tone="info">{expired}</Notice> : null}
      {refreshProblem ? <Notice tone="error">{signInMessage(refreshProblem)}</Notice> : null}
    </AuthLayout>
  );
}

type Actions = ReturnType<typeof useSignIn>;

function PasswordForm({ actions, onForgot }: { actions: Actions; onForgot: () => void }) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!email.trim() || !password) return actions.setError("Enter your email and password.");
    void actions.signInWithPassword(email, password);
  };
  return (
    <form className="auth__form" onSubmit={submit} noValidate>
      <TextField label="Email" type="email" autoComplete="username" value={email} onChange={(e) => setEmail(e.target.value)} required />
      <TextField
        label="Password"
        type="password"
        autoComplete="current-password"
        value={password}
        onChange={(e) => setPassword(e.target.value)}
        required
      />
      {actions.error && actions.running === null ? <Notice tone="error">{actions.error}</Notice> : null}
      <Button type="submit" variant="primary" busy={actions.running === "password"} disabled={actions.running !== null}>
        {actions.running === "password" ? "Signing in…" : "Sign in"}
      </Button>
      <button type="button" className="auth__link auth__link--end" onClick={onForgot}>
        Forgot password?
      </button>
    </form>
  );
}

function GoogleSection({ actions }: { actions: Actions }) {
  const waiting = actions.running === "google";
  return (
    <div className="auth__alt">
      <div className="auth__divider" role="separator">
        <span>or</span>
      </div>
      {waiting ? (
        <div className="auth__waiting" role="status">
          <p>Complete sign-in in your browser…</p>
          <Button onClick={actions.cancelGoogle}>Cancel</Button>
        </div>
      ) : (
        <Button onClick={() => void actions.signInWithGoogle()} disabled={actions.running !== null} icon={<GoogleMark />}>
          Continue with Google
        </Button>
      )}
    </div>
  );
}

function GoogleMark() {
  return (
    <svg viewBox="0 0 18 18" width="18" height="18" aria-hidden="true">
      <path fill="#4285F4" d="M17.64 9.2c0-.64-.06-1.25-.16-1.84H9v3.48h4.84a4.14 4.14 0 0 1-1.8 2.72v2.26h2.92c1.7-1.57 2.68-3.88 2.68-6.62z" />
      <path fill="#34A853" d="M9 18c2.43 0 4.47-.8 5.96-2.18l-2.92-2.26c-.8.54-1.84.86-3.04.86-2.34 0-4.32-1.58-5.03-3.7H.96v2.33A9 9 0 0 0 9 18z" />
      <path fill="#FBBC05" d="M3.97 10.72a5.4 5.4 0 0 1 0-3.44V4.95H.96a9 9 0 0 0 0 8.1l3.01-2.33z" />
      <path fill="#EA4335" d="M9 3.58c1.32 0 2.5.45 3.44 1.35l2.58-2.58A9 9 0 0 0 .96 4.95l3.01 2.33C4.68 5.16 6.66 3.58 9 3.58z" />
    </svg>
  );
}

function SignUpForm({ actions, onBack }: { actions: Actions; onBack: () => void }) {
  const [organizationName, setOrganizationName] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!organizationName.trim() || !email.trim()) return actions.setError("Enter your company or team name and your work email.");
    if (password.length < 8) return actions.setError("Choose a password of at least 8 characters.");
    void actions.signUp(organizationName, email, password);
  };
  return (
    <AuthLayout
      title="Start your workspace"
      subtitle="Create a workspace for your team. You'll be its owner."
      footer={
        <p>
          Already have an account?{" "}
          <button type="button" className="auth__link" onClick={onBack}>
            Sign in
          </button>
        </p>
      }
    >
      <form className="auth__form" onSubmit={submit} noValidate>
        <TextField label="Company or team name" autoComplete="organization" value={organizationName} onChange={(e) => setOrganizationName(e.target.value)} required />
        <TextField label="Work email" type="email" autoComplete="email" value={email} onChange={(e) => setEmail(e.target.value)} required />
        <TextField
          label="Password"
          type="password"
          autoComplete="new-password"
          hint="At least 8 characters."
          value={password}
          onChange={(e) => setPassword(e.target.value)}
          required
        />
        {actions.error && actions.running === null ? <Notice tone="error">{actions.error}</Notice> : null}
        <Button type="submit" variant="primary" busy={actions.running === "signup"} disabled={actions.running !== null}>
          {actions.running === "signup" ? "Creating workspace…" : "Create workspace"}
        </Button>
      </form>
    </AuthLayout>
  );
}
