import { type ComponentType, type ReactNode, useEffect, useReducer } from "react";

// A part of the page whose code comes the first time it is shown (or ahead, with `preload`).
// Until then it shows nothing; should the code not come (a browser after a new release), it
// keeps trying while it is shown.
export interface LazyPart<P extends object> {
  (props: P): ReactNode;
  preload(): Promise<unknown>;
}

const RETRY_MS = 5_000;

export function lazyPart<P extends object>(load: () => Promise<ComponentType<P>>): LazyPart<P> {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<ComponentType<P>> | null = null;
  const preload = () =>
    (loading ??= load().then(
      (component) => (loaded = component),
      (error: unknown) => {
        loading = null;
        throw error;
      },
    ));
  function Part(props: P) {
    const [, shown] = useReducer((n: number) => n + 1, 0);
    const showing = loaded !== null;
    useEffect(() => {
      // The code may have come between the first drawing and this effect.
      if (loaded) {
        if (!showing) shown();
        return;
      }
      let live = true;
      let retry: ReturnType<typeof setTimeout> | undefined;
      const attempt = () =>
        preload().then(
          () => live && shown(),
          (error: unknown) => {
            console.warn("[app] a part of the page could not be loaded; trying again", error);
            if (live) retry = setTimeout(attempt, RETRY_MS);
          },
        );
      void attempt();
      return () => {
        live = false;
        clearTimeout(retry);
      };
    }, []);
    if (!loaded) return null;
    const Loaded = loaded;
    return <Loaded {...props} />;
  }
  Part.preload = preload;
  return Part;
}
