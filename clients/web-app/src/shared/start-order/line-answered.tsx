import { type ReactNode, createContext, useContext, useEffect, useState } from "react";

// The line comes first: parts of the application that are not needed to place or take the first
// call (search, call details, the call stage's extras, …) are shown once the line has answered.

const answered = new WeakSet<Promise<void>>();
const LineAnsweredContext = createContext<Promise<void>>(Promise.resolve());
const ScreenShownContext = createContext<() => void>(() => {});

// `value` settles once the line has answered and a screen shows it; `onScreenShown` hears that a
// screen shows its content (see ScreenShown).
export function LineAnsweredProvider({ value, onScreenShown, children }: { value: Promise<void>; onScreenShown?: () => void; children: ReactNode }) {
  return (
    <LineAnsweredContext.Provider value={value}>
      <ScreenShownContext.Provider value={onScreenShown ?? noop}>{children}</ScreenShownContext.Provider>
    </LineAnsweredContext.Provider>
  );
}

function noop(): void {}

// Rendered with a screen's content (its workspace known): until one shows, the line's state is not
// on screen either, so what waits for the line's answer waits for this as well.
export function ScreenShown(): null {
  const shown = useContext(ScreenShownContext);
  useEffect(() => shown(), [shown]);
  return null;
}

export function useLineAnswered(): boolean {
  const promise = useContext(LineAnsweredContext);
  const [done, setDone] = useState(() => answered.has(promise));
  useEffect(() => {
    if (done) return;
    let live = true;
    void promise.then(() => {
      answered.add(promise);
      if (live) setDone(true);
    });
    return () => {
      live = false;
    };
  }, [promise, done]);
  return done;
}

// Shows its children once the line has answered.
export function AfterLineAnswered({ children }: { children: ReactNode }) {
  return useLineAnswered() ? <>{children}</> : null;
}
