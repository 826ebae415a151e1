import { type ReactNode, useId } from "react";
import { Sentence } from "./sentence";
import "./ui.css";

// A titled part of a screen, with optional actions beside its heading.
export function Section({ title, actions, children, description }: { title: string; actions?: ReactNode; children?: ReactNode; description?: ReactNode }) {
  const id = useId();
  return (
    <section className="ui-section" aria-labelledby={id}>
      <header className="ui-section__header">
        <div>
          <h2 id={id} className="ui-section__title">
            <Sentence>{title}</Sentence>
          </h2>
          {description ? (
            <p className="ui-section__description">
              <Sentence>{description}</Sentence>
            </p>
          ) : null}
        </div>
        {actions ? <div className="ui-section__actions">{actions}</div> : null}
      </header>
      {children}
    </section>
  );
}
