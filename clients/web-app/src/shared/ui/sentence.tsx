import type { ReactNode } from "react";
import { sentenceParts } from "../text/outside-text";

// A sentence string of ours with outside text marked by isolated(): each marked text shown in a
// <bdi>, so what a person reads, copies or hears as the accessible name carries no invisible marks.
// Anything other than a string is shown as it is.
export function Sentence({ children }: { children: ReactNode }): ReactNode {
  if (typeof children !== "string") return children;
  const parts = sentenceParts(children);
  if (parts.every((part) => !part.outside)) return children;
  return parts.map((part, index) => (part.outside ? <bdi key={index}>{part.text}</bdi> : part.text));
}
