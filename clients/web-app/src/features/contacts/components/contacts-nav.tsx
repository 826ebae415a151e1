import { NavLink } from "react-router";

// People and organisations: two lists of one area.
export function ContactsNav() {
  return (
    <nav className="contacts-nav" aria-label="Contacts">
      <NavLink to="/contacts" end className="contacts-nav__link">
        People
      </NavLink>
      <NavLink to="/contacts/organizations" className="contacts-nav__link">
        Organizations
      </NavLink>
    </nav>
  );
}
