import { useInfiniteQuery } from "@tanstack/react-query";
import { Building2, Plus } from "lucide-react";
import { useState } from "react";
import { Link } from "react-router";
import { useNavigate } from "@/shared/router/use-navigate";
import { useHttpClient } from "@/shared/api/http-context";
import type { Organization } from "@/contracts/api/contacts.schemas";
import { errorText } from "@/shared/api/error-text";
import { useIdentity } from "@/shared/session/use-identity";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { Button } from "@/shared/ui/button";
import { Notice } from "@/shared/ui/notice";
import { EmptyState, Page, Spinner } from "@/shared/ui/page";
import { WindowedList } from "@/shared/ui/windowed-list";
import { organizationListQuery } from "../api/contacts-api";
import { ContactsNav } from "./contacts-nav";
import { OrganizationFormDialog } from "./organization-form-dialog";
import { SearchBox, useSearchText } from "./search-box";
import "./contacts.css";
import { failedWithoutData } from "@/shared/api/reachability";

const organizationKey = (org: Organization) => org.id;
const organizationRow = (org: Organization) => (
  <li>
    <Link to={`/contacts/organizations/${encodeURIComponent(org.id)}`} className="contact-row">
      <span className="contact-avatar contact-avatar--org" aria-hidden="true">
        <Building2 />
      </span>
      <span className="contact-row__text">
        <span className="contact-row__name">{org.name}</span>
        <span className="contact-row__detail">
          {[org.domain, `${org.contactCount} ${org.contactCount === 1 ? "contact" : "contacts"}`].filter(Boolean).join(" · ")}
        </span>
      </span>
      {org.phoneNumbers[0] ? <span className="contact-row__number tabular">{formatNumberForDisplay(org.phoneNumbers[0].e164)}</span> : null}
    </Link>
  </li>
);

export function OrganizationsScreen() {
  const http = useHttpClient();
  const { workspaceId } = useIdentity();
  const navigate = useNavigate();
  const [q, setQ] = useSearchText();
  const [creating, setCreating] = useState(false);
  const query = useInfiniteQuery(organizationListQuery(http, workspaceId, q));
  const organizations = query.data?.pages.flatMap((p) => p.items) ?? [];

  let body;
  if (query.isPending) body = <Spinner label="Loading organizations…" />;
  else if (failedWithoutData(query)) body = <Notice tone="error">{errorText(query.error, "Organizations could not be loaded.")}</Notice>;
  else if (organizations.length === 0)
    body = (
      <EmptyState icon={<Building2 />} title={q ? "No matches" : "No organizations yet"}>
        <p>{q ? `No organization matches “${q}”.` : "Group contacts by the companies they work for."}</p>
      </EmptyState>
    );
  else
    body = (
      <>
        <WindowedList className="contact-list" aria-label="Organizations" items={organizations} itemKey={organizationKey} row={organizationRow} rowHeight={61} />
        {query.hasNextPage ? (
          <div className="contact-list__more">
            <Button busy={query.isFetchingNextPage} onClick={() => void query.fetchNextPage()}>
              Load more organizations
            </Button>
          </div>
        ) : null}
      </>
    );

  return (
    <Page
      title="Organizations"
      actions={
        <Button variant="primary" icon={<Plus />} onClick={() => setCreating(true)}>
          New organization
        </Button>
      }
    >
      <ContactsNav />
      <SearchBox label="Search organizations" placeholder="Search by name or domain" value={q} onSearch={setQ} />
      {body}
      {creating ? (
        <OrganizationFormDialog
          open
          onClose={() => setCreating(false)}
          onSaved={(org) => {
            setCreating(false);
            void navigate(`/contacts/organizations/${encodeURIComponent(org.id)}`);
          }}
        />
      ) : null}
    </Page>
  );
}
