import { Component, type ComponentType, type ReactNode, Suspense, lazy } from "react";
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

interface BoundaryProps {
  children: ReactNode;
  // A new address starts afresh.
  resetKey: string;
}

interface BoundaryState {
  failedAt: string | null;
}

class ScreenLoadBoundary extends Component<BoundaryProps, BoundaryState> {
  state: BoundaryState = { failedAt: null };

  static getDerivedStateFromError(): Partial<BoundaryState> {
    return { failedAt: "" };
  }

  static getDerivedStateFromProps(props: BoundaryProps, state: BoundaryState): Partial<BoundaryState> | null {
    if (state.failedAt === "") return { failedAt: props.resetKey };
    if (state.failedAt !== null && state.failedAt !== props.resetKey) return { failedAt: null };
    return null;
  }

  componentDidCatch(error: unknown): void {
    console.warn("[app] a screen could not be loaded", error);
  }

  render() {
    if (this.state.failedAt === null) return this.props.children;
    return (
      <Notice tone="error" title="This screen could not be opened.">
        <p>Check your connection, then try again.</p>
        <Button onClick={() => this.setState({ failedAt: null })}>Try again</Button>
      </Notice>
    );
  }
}

// Where lazily loaded screens show: a quiet line while the first one loads, and a way to try again
// when its code cannot be had. Moving between screens keeps the open one until the next is ready.
export function ScreenFrame({ children }: { children: ReactNode }) {
  const { pathname } = useLocation();
  return (
    <ScreenLoadBoundary resetKey={pathname}>
      <Suspense fallback={<Spinner label="Loading…" />}>{children}</Suspense>
    </ScreenLoadBoundary>
  );
}
