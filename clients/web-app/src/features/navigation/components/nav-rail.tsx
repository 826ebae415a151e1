import { NavLink } from "react-router";
import { PRODUCT_NAME } from "@/shared/brand/config";
import type { NavEntry } from "../model/registry";
import { NavIcon } from "./nav-icon";
import "./navigation.css";

function RailLink({ entry }: { entry: NavEntry }) {
  return (
    <li>
      <NavLink to={entry.path} className="rail__link">
        <NavIcon id={entry.id} className="rail__icon" />
        <span>{entry.label}</span>
      </NavLink>
    </li>
  );
}

// The left navigation rail: the workspace group, then administration; secondary entries at the foot.
export function NavRail({ entries, footer }: { entries: readonly NavEntry[]; footer?: React.ReactNode }) {
  const workspace = entries.filter((e) => e.group === "workspace" && e.position === "primary");
  const admin = entries.filter((e) => e.group === "admin" && e.position === "primary");
  const secondary = entries.filter((e) => e.position === "secondary");
  return (
    <nav className="rail" aria-label="Main">
      <div className="rail__brand">
        <span className="rail__mark" aria-hidden="true">V</span>
        <span>{PRODUCT_NAME}</span>
      </div>
      <div className="rail__scroll">
        <ul className="rail__list" aria-label="Workspace">
          {workspace.map((entry) => (
            <RailLink key={entry.id} entry={entry} />
          ))}
        </ul>
        {admin.length > 0 ? (
          <>
            <h2 className="rail__heading" id="rail-admin">
              Administration
            </h2>
            <ul className="rail__list" aria-labelledby="rail-admin">
              {admin.map((entry) => (
                <RailLink key={entry.id} entry={entry} />
              ))}
            </ul>
          </>
        ) : null}
      </div>
      <ul className="rail__list rail__list--foot" aria-label="More">
        {secondary.map((entry) => (
          <RailLink key={entry.id} entry={entry} />
        ))}
      </ul>
      {footer}
    </nav>
  );
}
