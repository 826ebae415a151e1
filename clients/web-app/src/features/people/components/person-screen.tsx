import { useQuery } from "@tanstack/react-query";
import { useState } from "react";
import { Link, useParams } from "react-router";
import { useNavigate } from "@/shared/router/use-navigate";
import type { WorkspaceNumber } from "@/contracts/api/numbers.schemas";
import { gatePasses } from "@/shared/access/gates";
import { useAccess } from "@/shared/access/use-access";
import { useHttpClient } from "@/shared/api/http-context";
import { membersQuery } from "@/shared/members/members-query";
import { MEMBER_ROLES, type Member, type MemberRole } from "@/contracts/api/members.schemas";
import { workspaceNumbersQuery } from "@/shared/numbers/numbers-query";
import { useWorkspaceIds } from "@/shared/session/use-workspace";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { isolated } from "@/shared/text/outside-text";
import { Button } from "@/shared/ui/button";
import { ConfirmDialog } from "@/shared/ui/confirm-dialog";
import { SelectField } from "@/shared/ui/field";
import { Notice } from "@/shared/ui/notice";
import { Page, Spinner } from "@/shared/ui/page";
import { Section } from "@/shared/ui/section";
import { useToast } from "@/shared/ui/toast";
import { giveLine, removeMember, setPrimaryOwner, updateMember } from "../api/people-api";
import { useMembersMutation } from "../hooks/use-members-mutation";
import { ROLE_LABELS, primaryRole, roleText } from "../model/member-texts";
import "./people.css";
import { failedWithoutData } from "@/shared/api/reachability";

// The numbers an admin can hand out: those nobody has.
const unassignedNumbers = (reply: { items: WorkspaceNumber[] }) => reply.items.filter((n) => n.assignedUserId === null);

// The view of /admin/people/:userId that shows the member's call handling (voicemail, greeting,
// forwarding), which the call-handling area draws.
export const PERSON_CALL_HANDLING_VIEW = "call-handling";

// /admin/people/:userId.
export function PersonScreen() {
  const { userId = "" } = useParams();
  const http = useHttpClient();
  const { workspaceId, userId: selfId } = useWorkspaceIds();
  const members = useQuery(membersQuery(http, workspaceId));
  const member = members.data?.items.find((m) => m.userId === userId);
  if (members.isPending) return <Spinner label="Loading…" />;
  if (failedWithoutData(members)) {
    return (
      <Page title="Person">
        <Notice tone="error">{members.error.message}</Notice>
      </Page>
    );
  }
  if (!member) {
    return (
      <Page title="Person">
        <Notice>This person isn't a member of the workspace any more.</Notice>
        <p>
          <Link to="/admin/people">Back to People</Link>
        </p>
      </Page>
    );
  }
  const self = members.data.items.find((m) => m.userId === selfId);
  return <PersonDetail key={member.userId} member={member} selfIsPrimaryOwner={self?.primaryOwner === true} selfId={selfId} />;
}

function PersonDetail({ member, selfIsPrimaryOwner, selfId }: { member: Member; selfIsPrimaryOwner: boolean; selfId: string }) {
  const http = useHttpClient();
  const { workspaceId } = useWorkspaceIds();
  const { plan, permissions } = useAccess();
  const handlesCalls = plan.ready && gatePasses("callHandling", plan.values, permissions);
  const canWrite = permissions.has("members:write");
  const navigate = useNavigate();
  const toast = useToast();
  const [numberId, setNumberId] = useState("");
  const [confirm, setConfirm] = useState<"remove" | "primary" | null>(null);
  const numbers = useQuery({ ...workspaceNumbersQuery(http, workspaceId), enabled: canWrite, select: unassignedNumbers });
  const free = numbers.data ?? [];
  const update = useMembersMutation((h, patch: Parameters<typeof updateMember>[2]) => updateMember(h, member.userId, patch));
  const line = useMembersMutation((h, id: string | null) => giveLine(h, member.userId, id));
  const remove = useMembersMutation((h, _: void) => removeMember(h, member.userId));
  const primary = useMembersMutation((h, _: void) => setPrimaryOwner(h, member.userId));

  return (
    <Page title={member.name} description={member.email}>
      <div className="person">
        <Section title="Role and status">
          <dl className="person__facts">
            <dt>Role</dt>
            <dd>{roleText(member.roles)}</dd>
            <dt>Status</dt>
            <dd>{member.status === "active" ? "Active" : "Suspended: can't sign in"}</dd>
            {member.primaryOwner ? (
              <>
                <dt>Primary owner</dt>
                <dd>Yes: the workspace's accountable owner</dd>
              </>
            ) : null}
          </dl>
          {canWrite ? <RoleForm key={member.roles.join(",")} member={member} /> : null}
        </Section>

        <Section title="Line" description="The line this person signs in with to make and take calls.">
          <dl className="person__facts">
            <dt>Line</dt>
            <dd>
              {member.line ? (
                <>
                  SIP user <bdi>{member.line.sipUsername}</bdi>
                </>
              ) : (
                "None yet"
              )}
            </dd>
            <dt>Numbers</dt>
            <dd>{member.line && member.line.numbers.length > 0 ? member.line.numbers.map((n) => formatNumberForDisplay(n.e164)).join(", ") : "None"}</dd>
          </dl>
          {canWrite ? (
            <form
              className="person__inline"
              onSubmit={(event) => {
                event.preventDefault();
                line.mutate(numberId === "" ? null : numberId, {
                  onSuccess: () => {
                    setNumberId("");
                    toast.show(`${isolated(member.name)}'s line is ready.`, "success");
                  },
                });
              }}
            >
              <SelectField label={member.line ? "Add a number" : "Number for the line"} value={numberId} onChange={(e) => setNumberId(e.target.value)}>
                <option value="">{member.line ? "Choose a number" : "No number yet"}</option>
                {free.map((n) => (
                  <option key={n.id} value={n.id}>
                    {formatNumberForDisplay(n.e164)}
                  </option>
                ))}
              </SelectField>
              <Button type="submit" busy={line.isPending} disabled={member.line !== null && numberId === ""}>
                {member.line ? "Add number" : "Give a line"}
              </Button>
            </form>
          ) : null}
          {line.isError ? <Notice tone="error">{line.error.message}</Notice> : null}
        </Section>

        {handlesCalls ? (
          <Section title="Call handling" description="What happens to their calls when they don't take them: voicemail, greeting and forwarding.">
            <p>
              <Link to={`?view=${PERSON_CALL_HANDLING_VIEW}`}>
                Open <bdi>{member.name}</bdi>'s call handling
              </Link>
            </p>
          </Section>
        ) : null}

        {canWrite ? (
          <Section title="Manage">
            <div className="person__actions">
              {member.status === "active" ? (
                <Button disabled={member.primaryOwner || member.userId === selfId} busy={update.isPending} onClick={() => update.mutate({ status: "suspended" })}>
                  Suspend
                </Button>
              ) : (
                <Button busy={update.isPending} onClick={() => update.mutate({ status: "active" })}>
                  Reactivate
                </Button>
              )}
              {selfIsPrimaryOwner && !member.primaryOwner && member.status === "active" ? (
                <Button onClick={() => setConfirm("primary")}>Make primary owner</Button>
              ) : null}
              {!member.primaryOwner && member.userId !== selfId ? (
                <Button variant="danger" onClick={() => setConfirm("remove")}>
                  Remove from workspace
                </Button>
              ) : null}
            </div>
            {update.isError ? <Notice tone="error">{update.error.message}</Notice> : null}
          </Section>
        ) : null}
      </div>
      <ConfirmDialog
        open={confirm === "remove"}
        title={`Remove ${isolated(member.name)}?`}
        confirmLabel="Remove"
        onClose={() => setConfirm(null)}
        onConfirm={async () => {
          await remove.mutateAsync();
          toast.show(`${isolated(member.name)} was removed from the workspace.`);
          navigate("/admin/people", { replace: true });
        }}
      >
        <p>
          <bdi>{member.name}</bdi> loses access at once; their line goes away and their numbers become unassigned. To have them back, you'll need to invite them again.
        </p>
      </ConfirmDialog>
      <ConfirmDialog
        open={confirm === "primary"}
        title={`Make ${isolated(member.name)} the primary owner?`}
        confirmLabel="Make primary owner"
        tone="primary"
        onClose={() => setConfirm(null)}
        onConfirm={async () => {
          await primary.mutateAsync();
          toast.show(`${isolated(member.name)} is now the primary owner.`, "success");
        }}
      >
        <p>
          <bdi>{member.name}</bdi> becomes the workspace's accountable owner, with an owner's role. You stay an owner, but only <bdi>{member.name}</bdi> can hand the workspace over again.
        </p>
      </ConfirmDialog>
    </Page>
  );
}

// Keyed by the member's roles, so it starts again from what the server says after a change.
function RoleForm({ member }: { member: Member }) {
  const toast = useToast();
  const [role, setRole] = useState<MemberRole>(primaryRole(member.roles));
  const update = useMembersMutation((h, roles: MemberRole[]) => updateMember(h, member.userId, { roles }));
  return (
    <>
      <form
        className="person__inline"
        onSubmit={(event) => {
          event.preventDefault();
          update.mutate([role], { onSuccess: () => toast.show(`${isolated(member.name)} is now ${ROLE_LABELS[role].toLowerCase()}.`, "success") });
        }}
      >
        <SelectField label="Role" value={role} onChange={(e) => setRole(e.target.value as MemberRole)}>
          {MEMBER_ROLES.map((r) => (
            <option key={r} value={r}>
              {ROLE_LABELS[r]}
            </option>
          ))}
        </SelectField>
        <Button type="submit" busy={update.isPending} disabled={role === primaryRole(member.roles)}>
          Change role
        </Button>
      </form>
      {update.isError ? <Notice tone="error">{update.error.message}</Notice> : null}
    </>
  );
}
