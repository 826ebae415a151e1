import { type ComponentType, type ReactNode, Suspense, lazy } from "react";
import { AddressBoundary } from "./address-boundary";
import { useLocation } from "react-router";
import { Button } from "@/shared/ui/button";
import { Notice } from "@/shared/ui/notice";
import { Spinner } from "@/shared/ui/page";

// A screen whose code loads the first time it is shown (or asked for ahead, with `preload`).
export interface LazyScreen<P extends object> {
  (props: P): ReactNode;
  preload(): Promise<unknown>;
}

export function lazyScreen<P extends object>(load: () => Promise<ComponentType<P>>): LazyScreen<P> {
  let loading: Promise<ComponentType<P>> | null = null;
  const preload = () =>
    (loading ??= load().catch((error: unknown) => {
      loading = null;
      throw error;
    }));
  // React keeps a failed load's error for good: showing the screen again takes a new one.
  const make = () =>
    lazy(() =>
      preload().then(
        (component) => ({ default: component }),
        (error: unknown) => {
          Loaded = make();
          throw error;
        },
      ),
    );
  let Loaded = make();
  function Screen(props: P) {
    const Component = Loaded as unknown as ComponentType<P>;
    return <Component {...props} />;
  }
  Screen.preload = preload;
  return Screen;
}

function ScreenLoadFailed({ retry }: { retry: () => void }) {
  return (
    <Notice tone="error" title="This screen could not be opened.">
      <p>Check your connection, then try again.</p>
      <Button onClick={retry}>Try again</Button>
    </Notice>
  );
}

const warnScreenLoad = (error: unknown) => console.warn("[app] a screen could not be loaded", error);

// Where lazily loaded screens show: a quiet line while the first one loads, and a way to try again
// when its code cannot be had. Moving between screens keeps the open one until the next is ready.
export function ScreenFrame({ children }: { children: ReactNode }) {
  const { pathname } = useLocation();
  return (
    <AddressBoundary resetKey={pathname} fallback={(retry) => <ScreenLoadFailed retry={retry} />} onError={warnScreenLoad}>
      <Suspense fallback={<Spinner label="Loading…" />}>{children}</Suspense>
    </AddressBoundary>
  );
}
