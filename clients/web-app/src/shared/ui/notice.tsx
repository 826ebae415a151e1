import type { ReactNode } from "react";
import { Sentence } from "./sentence";
import "./ui.css";

// A message in the flow of the page. Errors are announced at once; the rest politely.
export function Notice({ tone = "info", children, title }: { tone?: "info" | "error" | "success"; children: ReactNode; title?: string }) {
  return (
    <div className={`ui-notice ui-notice--${tone}`} role={tone === "error" ? "alert" : "status"}>
      {title ? (
        <p className="ui-notice__title">
          <Sentence>{title}</Sentence>
        </p>
      ) : null}
      <div>
        <Sentence>{children}</Sentence>
      </div>
    </div>
  );
}
