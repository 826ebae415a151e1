import { useQuery, useQueryClient } from "@tanstack/react-query";
import { CheckCircle2, CircleAlert, Phone, ShoppingCart } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { useSearchParams } from "react-router";
import { useHttpClient } from "@/shared/api/http-context";
import { useWorkspaceIds } from "@/shared/session/use-workspace";
import { seatsQuery } from "@/shared/seats/seats-query";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { isolated } from "@/shared/text/outside-text";
import { Button } from "@/shared/ui/button";
import { ListRow } from "@/shared/ui/list-row";
import { Notice } from "@/shared/ui/notice";
import { Page, Spinner } from "@/shared/ui/page";
import { Section } from "@/shared/ui/section";
import { Tag } from "@/shared/ui/tag";
import { useToast } from "@/shared/ui/toast";
import { numbersKeys, workspaceNumbersQuery } from "@/shared/numbers/numbers-query";
import { purchasesQuery, readinessQuery, voiceAgentsQuery } from "../api/numbers-api";
import type { Readiness } from "@/contracts/api/numbers.schemas";
import { NUMBER_TYPE_LABELS, inboundText, purchaseStatusText } from "../model/number-texts";
import { BuyNumbersDialog } from "./buy-numbers-dialog";
import { NumberPanel } from "./number-panel";
import "./numbers-devices.css";
import { failedWithoutData } from "@/shared/api/reachability";

export function NumbersDevicesScreen() {
  const http = useHttpClient();
  const { workspaceId } = useWorkspaceIds();
  const queryClient = useQueryClient();
  const numbers = useQuery(workspaceNumbersQuery(http, workspaceId));
  const readiness = useQuery(readinessQuery(http, workspaceId));
  const purchases = useQuery(purchasesQuery(http, workspaceId));
  const agents = useQuery(voiceAgentsQuery(http, workspaceId));
  const seats = useQuery(seatsQuery(http, workspaceId));
  const [params, setParams] = useSearchParams();
  const selectedId = params.get("number");
  const [buying, setBuying] = useState(false);
  const toast = useToast();
  usePurchaseCompletion(purchases.data?.items, () => {
    toast.show("Your new numbers are ready.", "success");
    void queryClient.invalidateQueries({ queryKey: numbersKeys.all(workspaceId) });
  });

  const agentName = (id: string) => agents.data?.items.find((a) => a.id === id)?.name;
  const selected = numbers.data?.items.find((n) => n.id === selectedId) ?? null;
  const pending = purchases.data?.items.filter((p) => p.status === "pending") ?? [];

  return (
    <Page
      title="Numbers & Devices"
      description="The workspace's phone numbers: buy them, decide who they ring, and keep their emergency addresses."
      actions={
        <Button variant="primary" icon={<ShoppingCart />} onClick={() => setBuying(true)}>
          Buy numbers
        </Button>
      }
    >
      {readiness.data ? <ReadinessList readiness={readiness.data} /> : null}
      {pending.length > 0 ? (
        <Notice>
          {pending.map((p) => (
            <span key={p.id}>{purchaseStatusText(p)} </span>
          ))}
        </Notice>
      ) : null}
      <div className="numbers-devices">
        <Section title="Numbers">
          {numbers.isPending ? <Spinner label="Loading numbers…" /> : null}
          {failedWithoutData(numbers) ? <Notice tone="error">{numbers.error.message}</Notice> : null}
          {numbers.data ? (
            <ul className="ui-list" aria-label="Numbers">
              {numbers.data.items.map((n) => (
                <ListRow
                  key={n.id}
                  leading={<Phone />}
                  title={
                    <button
                      type="button"
                      className="numbers-devices__pick"
                      aria-pressed={n.id === selectedId}
                      onClick={() => setParams(n.id === selectedId ? {} : { number: n.id }, { replace: true })}
                    >
                      {formatNumberForDisplay(n.e164)}
                    </button>
                  }
                  subtitle={`${isolated(n.label)} · ${inboundText(n, agentName)}${n.emergencyAddressSet ? "" : " · No emergency address"}`}
                  trailing={
                    <>
                      {n.primary ? <Tag tone="accent">Primary</Tag> : null}
                      {n.protected ? <Tag>Protected</Tag> : null}
                      <Tag>{NUMBER_TYPE_LABELS[n.type]}</Tag>
                    </>
                  }
                />
              ))}
            </ul>
          ) : null}
        </Section>
        {selected ? (
          <NumberPanel key={selected.id} number={selected} onClose={() => setParams({}, { replace: true })} />
        ) : null}
      </div>
      <Section title="Devices" description="The lines people sign in with on the desktop app and in the browser.">
        {seats.data ? (
          <ul className="ui-list" aria-label="Devices">
            {seats.data.items.map((seat) => (
              <ListRow key={seat.id} title={seat.userName ?? "Unassigned line"} subtitle={`SIP user ${seat.sipUsername ?? "—"}`} />
            ))}
          </ul>
        ) : failedWithoutData(seats) ? (
          <Notice tone="error">{seats.error.message}</Notice>
        ) : null}
      </Section>
      <BuyNumbersDialog open={buying} onClose={() => setBuying(false)} />
    </Page>
  );
}

function ReadinessList({ readiness }: { readiness: Readiness }) {
  return (
    <Section
      title="Readiness"
      description={readiness.ready ? "Everything is set up to take calls." : "A few things still need your attention."}
    >
      <ul className="ui-list" aria-label="Readiness">
        {readiness.checks.map((check) => (
          <ListRow
            key={check.id}
            leading={check.status === "done" ? <CheckCircle2 /> : <CircleAlert />}
            title={check.label}
            subtitle={check.detail ?? undefined}
            trailing={check.status === "done" ? <Tag tone="success">Done</Tag> : <Tag tone="danger">Needs action</Tag>}
          />
        ))}
      </ul>
    </Section>
  );
}

// Calls `onCompleted` once each time a purchase this screen saw pending has completed.
function usePurchaseCompletion(purchases: readonly { id: string; status: string }[] | undefined, onCompleted: () => void) {
  const pendingSeen = useRef(new Set<string>());
  const callback = useRef(onCompleted);
  callback.current = onCompleted;
  useEffect(() => {
    if (!purchases) return;
    let completed = false;
    for (const p of purchases) {
      if (p.status === "pending") pendingSeen.current.add(p.id);
      else if (pendingSeen.current.delete(p.id) && p.status === "completed") completed = true;
    }
    if (completed) callback.current();
  }, [purchases]);
}
