import { useQuery } from "@tanstack/react-query";
import { PhoneIncoming } from "lucide-react";
import { Link } from "react-router";
import { useHttpClient } from "@/shared/api/http-context";
import { membersQuery } from "@/shared/members/members-query";
import { useWorkspaceIds } from "@/shared/session/use-workspace";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { ListRow } from "@/shared/ui/list-row";
import { Notice } from "@/shared/ui/notice";
import { Page, Spinner } from "@/shared/ui/page";
import { WindowedList } from "@/shared/ui/windowed-list";
import type { NumberCallHandling } from "@/contracts/api/number-call-handling.schemas";
import { numbersCallHandlingQuery } from "../api/number-routing-api";
import { hoursText, ringText, unansweredText } from "../model/call-handling-texts";
import { failedWithoutData } from "@/shared/api/reachability";

const numberKey = (n: NumberCallHandling) => n.numberId;

// /admin/numbers: who each number rings, when, and what becomes of calls nobody answers.
export function NumbersScreen() {
  const http = useHttpClient();
  const { workspaceId } = useWorkspaceIds();
  const numbers = useQuery(numbersCallHandlingQuery(http, workspaceId));
  const members = useQuery(membersQuery(http, workspaceId));
  const nameOf = (userId: string) => members.data?.items.find((m) => m.userId === userId)?.name;
  const row = (n: NumberCallHandling) => (
    <ListRow
      leading={<PhoneIncoming />}
      title={<Link to={`/admin/numbers/${encodeURIComponent(n.numberId)}`}>{formatNumberForDisplay(n.e164)}</Link>}
      subtitle={`${ringText(n)} · ${hoursText(n.businessHours)} · ${unansweredText(n, nameOf)}`}
      trailing={n.label}
    />
  );
  return (
    <Page title="Numbers" description="Who each number rings, its business hours, and what happens to calls nobody answers.">
      {numbers.isPending ? <Spinner label="Loading numbers…" /> : null}
      {failedWithoutData(numbers) ? <Notice tone="error">{numbers.error.message}</Notice> : null}
      {numbers.data ? (
        <WindowedList className="ui-list" aria-label="Numbers" items={numbers.data.items} itemKey={numberKey} row={row} rowHeight={57} />
      ) : null}
    </Page>
  );
}
