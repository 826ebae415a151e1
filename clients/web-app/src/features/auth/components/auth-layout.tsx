import type { ReactNode } from "react";
import { PRODUCT_NAME } from "@/shared/brand/config";
import { Sentence } from "@/shared/ui/sentence";
import "./auth.css";

// The frame of every screen before sign-in: the product's mark and one card.
export function AuthLayout({ title, subtitle, children, footer }: { title: string; subtitle?: ReactNode; children: ReactNode; footer?: ReactNode }) {
  return (
    <main className="auth">
      <div className="auth__card">
        <p className="auth__brand">
          <span className="auth__mark" aria-hidden="true">V</span>
          {PRODUCT_NAME}
        </p>
        <h1 className="auth__title">
          <Sentence>{title}</Sentence>
        </h1>
        {subtitle ? (
          <p className="auth__subtitle">
            <Sentence>{subtitle}</Sentence>
          </p>
        ) : null}
        {children}
      </div>
      {footer ? <div className="auth__footer">{footer}</div> : null}
    </main>
  );
}
