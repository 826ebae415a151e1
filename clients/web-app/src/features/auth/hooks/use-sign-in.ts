import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useRef, useState } from "react";
import { useNavigate } from "@/shared/router/use-navigate";
import { DESKTOP_COMMANDS } from "@/contracts/desktop-bridge/names";
import { useHttpClient } from "@/shared/api/http-context";
import { invoke } from "@/shared/desktop/bridge";
import { usePlatform } from "@/shared/platform/platform-context";
import { useSessionStore } from "@/shared/session/session-context";
import { resumesPage } from "@/shared/session/session-store";
import type { AuthSession } from "@/contracts/api/session.schemas";
import { authApi } from "../api/auth-api";
import { googleFailureText, googleSignInResultSchema } from "../model/google-desktop";
import { rememberReturnTo, takeReturnTo } from "../model/return-to";
import { failureMessage, signInMessage } from "../model/sign-in-messages";
import { SingleFlight } from "../model/single-flight";

function sessionStorageOrNull(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

export type SignInKind = "password" | "google" | "signup";

// The sign-in screen's actions: one at a time, each storing the answer as the session.
export function useSignIn() {
  const http = useHttpClient();
  const store = useSessionStore();
  const queryClient = useQueryClient();
  const navigate = useNavigate();
  const { desktopShell } = usePlatform();
  const flight = useRef(new SingleFlight());
  const [running, setRunning] = useState<SignInKind | null>(null);
  const [error, setError] = useState<string | null>(null);

  const finish = useCallback(
    (session: AuthSession) => {
      queryClient.clear();
      const resumes = resumesPage(store.getState(), session.user.id);
      store.signIn(session);
      const back = takeReturnTo(sessionStorageOrNull(), window.location.origin);
      if (back) navigate(back, { replace: true });
      else if (!resumes) navigate("/", { replace: true });
    },
    [navigate, queryClient, store],
  );

  const run = useCallback(
    async (kind: SignInKind, action: () => Promise<AuthSession | null>, mapError: (message: string) => string | null) => {
      const outcome = await flight.current.run(kind, async () => {
        setRunning(kind);
        setError(null);
        rememberReturnTo(window.location, sessionStorageOrNull());
        try {
          const session = await action();
          if (session) finish(session);
        } catch (failure) {
          setError(mapError(failureMessage(failure)));
        } finally {
          setRunning(null);
        }
      });
      return outcome.ran;
    },
    [finish],
  );

  const signInWithPassword = useCallback(
    (email: string, password: string) =>
      run("password", () => authApi.login(http, { email: email.trim(), password }), signInMessage),
    [http, run],
  );

  const signUp = useCallback(
    (organizationName: string, email: string, password: string) =>
      run(
        "signup",
        () => authApi.signup(http, { organizationName: organizationName.trim(), email: email.trim(), password }),
        signInMessage,
      ),
    [http, run],
  );

  const signInWithGoogle = useCallback(
    () =>
      run(
        "google",
        async () => {
          const reply = googleSignInResultSchema.parse(await invoke(DESKTOP_COMMANDS.googleSignIn));
          return authApi.google(http, reply);
        },
        (m) => {
          const text = googleFailureText(m);
          return text === null ? null : signInMessage(text);
        },
      ),
    [http, run],
  );

  const cancelGoogle = useCallback(() => {
    if (flight.current.current !== "google") return;
    invoke(DESKTOP_COMMANDS.googleSignInCancel).catch(() => undefined);
  }, []);

  return { running, error, setError, signInWithPassword, signUp, signInWithGoogle, cancelGoogle, googleAvailable: desktopShell };
}
