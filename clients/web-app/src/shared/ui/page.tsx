import { type ReactNode, useEffect, useRef } from "react";
import { Sentence } from "./sentence";
import "./ui.css";

// A screen's frame: its title as the page's heading, optional actions, then the content.
export function Page({ title, actions, children, description }: { title: string; actions?: ReactNode; children?: ReactNode; description?: ReactNode }) {
  const heading = useRef<HTMLHeadingElement>(null);
  // Moving between screens puts the focus on the new screen's heading, as a page load would.
  useEffect(() => {
    if (document.activeElement === document.body || document.activeElement === null) heading.current?.focus({ preventScroll: true });
  }, [title]);
  return (
    <section className="ui-page" aria-labelledby="page-title">
      <header className="ui-page__header">
        <div>
          <h1 id="page-title" className="ui-page__title" tabIndex={-1} ref={heading}>
            <Sentence>{title}</Sentence>
          </h1>
          {description ? (
            <p className="ui-page__description">
              <Sentence>{description}</Sentence>
            </p>
          ) : null}
        </div>
        {actions ? <div className="ui-page__actions">{actions}</div> : null}
      </header>
      <div className="ui-page__body">{children}</div>
    </section>
  );
}

// A page whose content comes later: its title and a quiet line, no "Coming soon".
export function PlainPage({ title }: { title: string }) {
  return <Page title={title} />;
}

export function EmptyState({ icon, title, children }: { icon?: ReactNode; title: string; children?: ReactNode }) {
  return (
    <div className="ui-empty">
      {icon ? <div className="ui-empty__icon" aria-hidden="true">{icon}</div> : null}
      <h2 className="ui-empty__title">
        <Sentence>{title}</Sentence>
      </h2>
      {children ? <div className="ui-empty__text">{children}</div> : null}
    </div>
  );
}

export function Spinner({ label }: { label: string }) {
  return (
    <div className="ui-spinner" role="status">
      <span className="ui-spinner__ring" aria-hidden="true" />
      <span>
        <Sentence>{label}</Sentence>
      </span>
    </div>
  );
}
