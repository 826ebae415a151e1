import type { ReactNode } from "react";
import "./ui.css";

// A short state label in a pill ("Primary", "Approved"): text first, colour only as a second cue.
export function Tag({ tone = "plain", children }: { tone?: "plain" | "accent" | "success" | "danger"; children: ReactNode }) {
  return <span className={tone === "plain" ? "ui-tag" : `ui-tag ui-tag--${tone}`}>{children}</span>;
}
