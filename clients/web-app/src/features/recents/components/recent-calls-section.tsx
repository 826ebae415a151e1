import type { ReactNode } from "react";
import { Spinner } from "@/shared/ui/page";
import "./recent-calls.css";

// The recent calls' region and heading, there from the start of the Phone screen: the list's code
// and its first reading come after the line has answered, inside the same region.
export function RecentCallsSection({ children }: { children: ReactNode }) {
  return (
    <section className="recent-calls" aria-labelledby="recent-calls-title">
      <h2 id="recent-calls-title" className="recent-calls__title">
        Recent calls
      </h2>
      {children}
    </section>
  );
}

// As the list shows itself while it reads.
export function RecentCallsLoading() {
  return <Spinner label="Loading recent calls…" />;
}
