import { Spinner } from "@/shared/ui/page";
import "./recent-calls.css";

// The recent calls while their code and their first reading come: as RecentCalls shows itself
// while it reads.
export function RecentCallsPending() {
  return (
    <section className="recent-calls" aria-labelledby="recent-calls-title">
      <h2 id="recent-calls-title" className="recent-calls__title">
        Recent calls
      </h2>
      <Spinner label="Loading recent calls…" />
    </section>
  );
}
