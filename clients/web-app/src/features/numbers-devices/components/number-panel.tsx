import { useQuery } from "@tanstack/react-query";
import { X } from "lucide-react";
import { useState } from "react";
import { Link } from "react-router";
import { useHttpClient } from "@/shared/api/http-context";
import { useAccess } from "@/shared/access/use-access";
import { gatePasses } from "@/shared/access/gates";
import { membersQuery } from "@/shared/members/members-query";
import { useWorkspaceIds } from "@/shared/session/use-workspace";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { isolated } from "@/shared/text/outside-text";
import { Button, IconButton } from "@/shared/ui/button";
import { ConfirmDialog } from "@/shared/ui/confirm-dialog";
import { SelectField, TextField } from "@/shared/ui/field";
import { Notice } from "@/shared/ui/notice";
import { useToast } from "@/shared/ui/toast";
import { assignNumber, emergencyAddressQuery, makePrimary, releaseNumber, routeNumber, voiceAgentsQuery } from "../api/numbers-api";
import type { InboundRoute, WorkspaceNumber } from "@/contracts/api/numbers.schemas";
import { useNumbersMutation } from "../hooks/use-numbers-mutation";
import { EmergencyAddressDialog } from "./emergency-address-dialog";

const UNASSIGNED = "";

function routeValue(inbound: InboundRoute): string {
  return inbound.mode === "voice-agent" ? `voice-agent:${inbound.agentId}` : inbound.mode;
}

function routeOf(value: string): InboundRoute {
  if (value.startsWith("voice-agent:")) return { mode: "voice-agent", agentId: value.slice("voice-agent:".length) };
  return value === "call-handling" ? { mode: "call-handling" } : { mode: "assignee" };
}

// One number's settings beside the list: who has it, where its calls go, primary, emergency
// address and release.
export function NumberPanel({ number, onClose }: { number: WorkspaceNumber; onClose: () => void }) {
  const http = useHttpClient();
  const { workspaceId } = useWorkspaceIds();
  const { plan, permissions } = useAccess();
  const toast = useToast();
  const members = useQuery(membersQuery(http, workspaceId));
  const agents = useQuery(voiceAgentsQuery(http, workspaceId));
  const [assignee, setAssignee] = useState(number.assignedUserId ?? UNASSIGNED);
  const [route, setRoute] = useState(routeValue(number.inbound));
  const [addressOpen, setAddressOpen] = useState(false);
  const [releasing, setReleasing] = useState(false);
  const [reason, setReason] = useState("No longer needed");
  const assign = useNumbersMutation((h, userId: string | null) => assignNumber(h, number.id, userId));
  const routing = useNumbersMutation((h, inbound: InboundRoute) => routeNumber(h, number.id, inbound));
  const primary = useNumbersMutation((h, _: void) => makePrimary(h, number.id));
  const release = useNumbersMutation((h, why: string) => releaseNumber(h, number.id, why));
  // Not read while the number is being released, nor after: the numbers read again afterwards
  // would otherwise ask for the address of a number that no longer exists.
  const emergency = useQuery({ ...emergencyAddressQuery(http, workspaceId, number.id), enabled: !release.isPending && !release.isSuccess });
  const display = formatNumberForDisplay(number.e164);
  const address = emergency.data?.address;

  return (
    <aside className="number-panel" aria-labelledby="number-panel-title">
      <header className="number-panel__header">
        <h2 id="number-panel-title" className="number-panel__title">
          {display}
        </h2>
        <IconButton label="Close number" icon={<X />} onClick={onClose} />
      </header>

      <form
        className="number-panel__inline"
        onSubmit={(event) => {
          event.preventDefault();
          assign.mutate(assignee === UNASSIGNED ? null : assignee, {
            onSuccess: (saved) => toast.show(saved.assignedUserName ? `${display} is now ${isolated(saved.assignedUserName)}'s.` : `${display} is unassigned.`, "success"),
          });
        }}
      >
        <SelectField label="Assigned to" value={assignee} onChange={(e) => setAssignee(e.target.value)}>
          <option value={UNASSIGNED}>Nobody</option>
          {members.data?.items.map((m) => (
            <option key={m.userId} value={m.userId}>
              {m.name}
            </option>
          ))}
        </SelectField>
        <Button type="submit" busy={assign.isPending} disabled={assignee === (number.assignedUserId ?? UNASSIGNED)}>
          Assign
        </Button>
      </form>
      {assign.isError ? <Notice tone="error">{assign.error.message}</Notice> : null}

      <form
        className="number-panel__inline"
        onSubmit={(event) => {
          event.preventDefault();
          routing.mutate(routeOf(route), { onSuccess: () => toast.show(`Calls to ${display} go their new way.`, "success") });
        }}
      >
        <SelectField label="Inbound calls" value={route} onChange={(e) => setRoute(e.target.value)}>
          <option value="assignee">Ring whom it's assigned to</option>
          <option value="call-handling">Follow its call handling in Numbers</option>
          {agents.data?.items.map((a) => (
            <option key={a.id} value={`voice-agent:${a.id}`}>
              Voice agent: {a.name}
            </option>
          ))}
        </SelectField>
        <Button type="submit" busy={routing.isPending} disabled={route === routeValue(number.inbound)}>
          Route
        </Button>
      </form>
      {routing.isError ? <Notice tone="error">{routing.error.message}</Notice> : null}
      {number.inbound.mode === "call-handling" && gatePasses("callHandling", plan.values, permissions) ? (
        <p className="number-panel__text">
          <Link to={`/admin/numbers/${encodeURIComponent(number.id)}`}>Who {display} rings and when</Link>
        </p>
      ) : null}

      <div className="number-panel__group">
        <h3>Primary number</h3>
        {number.primary ? (
          <p className="number-panel__text">This is the number your workspace is known by.</p>
        ) : (
          <div>
            <Button
              busy={primary.isPending}
              onClick={() => primary.mutate(undefined, { onSuccess: () => toast.show(`${display} is now the primary number.`, "success") })}
            >
              Make primary
            </Button>
          </div>
        )}
        {primary.isError ? <Notice tone="error">{primary.error.message}</Notice> : null}
      </div>

      <div className="number-panel__group">
        <h3>Emergency address</h3>
        <p className="number-panel__text">
          {emergency.isPending
            ? "Loading…"
            : address
              ? `${address.line1}${address.line2 ? `, ${address.line2}` : ""}, ${address.locality}, ${address.region} ${address.postalCode}, ${address.country}`
              : "None yet. Emergency services need it to find callers from this number."}
        </p>
        {emergency.isError ? <Notice tone="error">{emergency.error.message}</Notice> : null}
        <div>
          <Button onClick={() => setAddressOpen(true)}>{address ? "Change emergency address" : "Set emergency address"}</Button>
        </div>
      </div>

      <div className="number-panel__group">
        <h3>Release</h3>
        <p className="number-panel__text">Releasing gives the number back to the carrier. It can't be undone.</p>
        <div>
          <Button variant="danger" onClick={() => setReleasing(true)}>
            Release number
          </Button>
        </div>
      </div>

      <EmergencyAddressDialog open={addressOpen} number={number} current={address ?? null} onClose={() => setAddressOpen(false)} />
      <ConfirmDialog
        open={releasing}
        title={`Release ${display}?`}
        confirmLabel="Release number"
        onClose={() => setReleasing(false)}
        onConfirm={async () => {
          await release.mutateAsync(reason.trim() || "No longer needed");
          toast.show(`${display} was released.`, "success");
          onClose();
        }}
      >
        <p>Calls and texts to {display} will stop reaching the workspace, and the number may go to someone else. This can't be undone.</p>
        <TextField label="Reason" value={reason} onChange={(e) => setReason(e.target.value)} maxLength={200} />
      </ConfirmDialog>
    </aside>
  );
}
