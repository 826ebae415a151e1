import { useInfiniteQuery } from "@tanstack/react-query";
import { Plus, Users } from "lucide-react";
import { Link } from "react-router";
import { useHttpClient } from "@/shared/api/http-context";
import { errorText } from "@/shared/api/error-text";
import type { Contact } from "@/contracts/api/contacts.schemas";
import { useIdentity } from "@/shared/session/use-identity";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { Button } from "@/shared/ui/button";
import { Notice } from "@/shared/ui/notice";
import { EmptyState, Page, Spinner } from "@/shared/ui/page";
import { WindowedList } from "@/shared/ui/windowed-list";
import { contactListQuery } from "../api/contacts-api";
import { initials } from "../model/contact-form";
import { ContactsNav } from "./contacts-nav";
import { SearchBox, useSearchText } from "./search-box";
import "./contacts.css";
import { failedWithoutData } from "@/shared/api/reachability";

function ContactRow({ contact }: { contact: Contact }) {
  const number = contact.phoneNumbers[0];
  const organization = contact.organizations[0]?.name;
  return (
    <Link to={`/contacts/${encodeURIComponent(contact.id)}`} className="contact-row">
      <span className="contact-avatar" aria-hidden="true">
        {initials(contact.name)}
      </span>
      <span className="contact-row__text">
        <span className="contact-row__name">{contact.name}</span>
        <span className="contact-row__detail">{[organization, contact.email].filter(Boolean).join(" · ")}</span>
      </span>
      {number ? <span className="contact-row__number tabular">{formatNumberForDisplay(number.e164)}</span> : null}
    </Link>
  );
}

const contactKey = (contact: Contact) => contact.id;
const contactRow = (contact: Contact) => (
  <li>
    <ContactRow contact={contact} />
  </li>
);

export function ContactsScreen() {
  const http = useHttpClient();
  const { workspaceId } = useIdentity();
  const [q, setQ] = useSearchText();
  const query = useInfiniteQuery(contactListQuery(http, workspaceId, q));
  const contacts = query.data?.pages.flatMap((p) => p.items) ?? [];

  let body;
  if (query.isPending) body = <Spinner label="Loading contacts…" />;
  else if (failedWithoutData(query)) body = <Notice tone="error">{errorText(query.error, "Contacts could not be loaded.")}</Notice>;
  else if (contacts.length === 0)
    body = (
      <EmptyState icon={<Users />} title={q ? "No matches" : "No contacts yet"}>
        <p>{q ? `Nobody matches “${q}”.` : "Add the people you call and text."}</p>
      </EmptyState>
    );
  else
    body = (
      <>
        <WindowedList
          className="contact-list"
          aria-label={q ? `Contacts matching ${q}` : "Contacts"}
          items={contacts}
          itemKey={contactKey}
          row={contactRow}
          rowHeight={61}
        />
        {query.hasNextPage ? (
          <div className="contact-list__more">
            <Button busy={query.isFetchingNextPage} onClick={() => void query.fetchNextPage()}>
              Load more contacts
            </Button>
          </div>
        ) : null}
        {query.isFetchNextPageError ? <Notice tone="error">More contacts could not be loaded.</Notice> : null}
      </>
    );

  return (
    <Page
      title="Contacts"
      actions={
        <Link to="/contacts/new" className="ui-button ui-button--primary ui-button--md">
          <span className="ui-button__icon" aria-hidden="true">
            <Plus />
          </span>
          New contact
        </Link>
      }
    >
      <ContactsNav />
      <SearchBox label="Search contacts" placeholder="Search by name, company, email or number" value={q} onSearch={setQ} />
      {body}
    </Page>
  );
}
