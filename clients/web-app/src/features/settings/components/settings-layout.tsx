import { NavLink, Outlet } from "react-router";
import { useAccess } from "@/shared/access/use-access";
import { gatePasses } from "@/shared/access/gates";
import { SETTINGS_PAGES } from "../model/settings-pages";
import "./settings.css";

// Settings: the list of its pages beside the open page.
export function SettingsLayout() {
  const { plan, permissions } = useAccess();
  const pages = SETTINGS_PAGES.filter(
    (p) => gatePasses(p.gate, plan.values, permissions) && (!p.permission || permissions.has(p.permission)),
  );
  return (
    <div className="settings">
      <nav className="settings__nav" aria-label="Settings">
        <h2 className="settings__heading">Settings</h2>
        <ul>
          {pages.map((page) => (
            <li key={page.id}>
              <NavLink to={page.path} className="settings__link">
                {page.label}
              </NavLink>
            </li>
          ))}
        </ul>
      </nav>
      <div className="settings__page">
        <Outlet />
      </div>
    </div>
  );
}
