import { Link } from "react-router";
import { useAccess } from "@/shared/access/use-access";
import { Page } from "@/shared/ui/page";
import { NAV_ENTRIES } from "../model/registry";
import { entryVisible } from "../model/visibility";
import { NAV_ICONS } from "./nav-icons";
import "./navigation.css";

// /more: the entries that are not in the mobile tab bar.
export function MoreScreen() {
  const { plan, permissions } = useAccess();
  const entries = NAV_ENTRIES.filter((e) => !e.core && entryVisible(e, { plan: plan.values, permissions }));
  return (
    <Page title="More">
      <ul className="more-list">
        {entries.map((entry) => {
          const Icon = NAV_ICONS[entry.id];
          return (
            <li key={entry.id}>
              <Link to={entry.path} className="more-list__link">
                {Icon ? <Icon aria-hidden="true" /> : null}
                <span>{entry.label}</span>
              </Link>
            </li>
          );
        })}
      </ul>
    </Page>
  );
}
