import { type ReactNode, createContext, useContext, useEffect, useState } from "react";

// The line comes first: parts of the application that are not needed to place or take the first
// call (search, call details, the call stage's extras, …) are shown once the line has answered.

const answered = new WeakSet<Promise<void>>();
const LineAnsweredContext = createContext<Promise<void>>(Promise.resolve());

export function LineAnsweredProvider({ value, children }: { value: Promise<void>; children: ReactNode }) {
  return <LineAnsweredContext.Provider value={value}>{children}</LineAnsweredContext.Provider>;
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
