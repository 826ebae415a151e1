import type { HTMLAttributes, ReactNode } from "react";
import { Sentence } from "./sentence";
import "./ui.css";

// One row of a dense list: a leading mark, a title with a quiet line under it, and trailing
// details or actions. Put rows inside a <ul className="ui-list">; other attributes go to the row's <li>.
export function ListRow({
  leading,
  title,
  subtitle,
  trailing,
  ...rest
}: Omit<HTMLAttributes<HTMLLIElement>, "title"> & { leading?: ReactNode; title: ReactNode; subtitle?: ReactNode; trailing?: ReactNode }) {
  return (
    <li {...rest} className="ui-list-row">
      {leading ? <span className="ui-list-row__leading" aria-hidden="true">{leading}</span> : null}
      <span className="ui-list-row__text">
        <span className="ui-list-row__title">
          <Sentence>{title}</Sentence>
        </span>
        {subtitle ? (
          <span className="ui-list-row__subtitle">
            <Sentence>{subtitle}</Sentence>
          </span>
        ) : null}
      </span>
      {trailing ? (
        <span className="ui-list-row__trailing">
          <Sentence>{trailing}</Sentence>
        </span>
      ) : null}
    </li>
  );
}
