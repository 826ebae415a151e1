import { useQuery } from "@tanstack/react-query";
import { MessageSquareText, Plus } from "lucide-react";
import { Link } from "react-router";
import { useNavigate } from "@/shared/router/use-navigate";
import { useHttpClient } from "@/shared/api/http-context";
import { useWorkspaceIds } from "@/shared/session/use-workspace";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { Button } from "@/shared/ui/button";
import { ListRow } from "@/shared/ui/list-row";
import { Notice } from "@/shared/ui/notice";
import { Page, Spinner } from "@/shared/ui/page";
import { Section } from "@/shared/ui/section";
import { Tag } from "@/shared/ui/tag";
import { clearedNumbersQuery, registrationsQuery } from "../api/texting-api";
import { STATUS_LABELS, registrationTitle, statusTone } from "../model/registration-texts";
import "./texting.css";
import { failedWithoutData } from "@/shared/api/reachability";

export function TextingScreen() {
  const http = useHttpClient();
  const { workspaceId } = useWorkspaceIds();
  const navigate = useNavigate();
  const registrations = useQuery(registrationsQuery(http, workspaceId));
  const cleared = useQuery(clearedNumbersQuery(http, workspaceId));
  return (
    <Page
      title="Texting"
      description="Carriers deliver business texts only from registered senders. Register your business and choose the numbers that text."
      actions={
        <Button variant="primary" icon={<Plus />} onClick={() => navigate("/admin/texting/new")}>
          New registration
        </Button>
      }
    >
      <Section title="Sender registrations">
        {registrations.isPending ? <Spinner label="Loading registrations…" /> : null}
        {failedWithoutData(registrations) ? <Notice tone="error">{registrations.error.message}</Notice> : null}
        {registrations.data && registrations.data.items.length === 0 ? (
          <p className="texting__quiet">No registrations yet. Start one to text from your numbers.</p>
        ) : null}
        {registrations.data && registrations.data.items.length > 0 ? (
          <ul className="ui-list" aria-label="Sender registrations">
            {registrations.data.items.map((r) => (
              <ListRow
                key={r.id}
                leading={<MessageSquareText />}
                title={<Link to={`/admin/texting/${encodeURIComponent(r.id)}`}>{registrationTitle(r)}</Link>}
                subtitle={`${r.numberIds.length === 1 ? "1 number" : `${r.numberIds.length} numbers`} · updated ${new Date(r.updatedAt).toLocaleString()}`}
                trailing={<Tag tone={statusTone(r.status)}>{STATUS_LABELS[r.status]}</Tag>}
              />
            ))}
          </ul>
        ) : null}
      </Section>
      <Section title="Numbers cleared for texting">
        {failedWithoutData(cleared) ? <Notice tone="error">{cleared.error.message}</Notice> : null}
        {cleared.data && cleared.data.items.length === 0 ? <p className="texting__quiet">No number can text yet.</p> : null}
        {cleared.data && cleared.data.items.length > 0 ? (
          <ul className="ui-list" aria-label="Numbers cleared for texting">
            {cleared.data.items.map((n) => (
              <ListRow key={n.numberId} title={formatNumberForDisplay(n.e164)} subtitle={`Cleared ${new Date(n.clearedAt).toLocaleDateString()}`} />
            ))}
          </ul>
        ) : null}
      </Section>
    </Page>
  );
}
