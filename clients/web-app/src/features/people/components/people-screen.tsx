import { useQuery } from "@tanstack/react-query";
import { Mail, UserPlus, UserRound } from "lucide-react";
import { useMemo, useState } from "react";
import { Link } from "react-router";
import { useAccess } from "@/shared/access/use-access";
import { useHttpClient } from "@/shared/api/http-context";
import { membersQuery } from "@/shared/members/members-query";
import { MEMBER_ROLES, type Member, type MemberRole } from "@/contracts/api/members.schemas";
import { useWorkspaceIds } from "@/shared/session/use-workspace";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { isolated } from "@/shared/text/outside-text";
import { Button } from "@/shared/ui/button";
import { Dialog } from "@/shared/ui/dialog";
import { SelectField, TextField } from "@/shared/ui/field";
import { ListRow } from "@/shared/ui/list-row";
import { Notice } from "@/shared/ui/notice";
import { Page, Spinner } from "@/shared/ui/page";
import { Section } from "@/shared/ui/section";
import { Tag } from "@/shared/ui/tag";
import { useToast } from "@/shared/ui/toast";
import { WindowedList } from "@/shared/ui/windowed-list";
import { inviteMember, invitesQuery, withdrawInvite } from "../api/people-api";
import { useMembersMutation } from "../hooks/use-members-mutation";
import { ROLE_LABELS, lineText, roleText, sortMembers } from "../model/member-texts";
import "./people.css";
import { failedWithoutData } from "@/shared/api/reachability";

const memberKey = (member: Member) => member.userId;
const memberRow = (m: Member) => (
  <ListRow
    leading={<UserRound />}
    title={<Link to={`/admin/people/${encodeURIComponent(m.userId)}`}>{m.name}</Link>}
    subtitle={`${isolated(m.email)} · ${lineText(m, formatNumberForDisplay)}`}
    trailing={
      <>
        {m.primaryOwner ? <Tag tone="accent">Primary owner</Tag> : null}
        {m.status === "suspended" ? <Tag tone="danger">Suspended</Tag> : null}
        <Tag>{roleText(m.roles)}</Tag>
      </>
    }
  />
);

export function PeopleScreen() {
  const http = useHttpClient();
  const { workspaceId } = useWorkspaceIds();
  const { permissions } = useAccess();
  const canWrite = permissions.has("members:write");
  const members = useQuery(membersQuery(http, workspaceId));
  const sorted = useMemo(() => (members.data ? sortMembers(members.data.items) : []), [members.data]);
  const invites = useQuery({ ...invitesQuery(http, workspaceId), enabled: canWrite });
  const [inviting, setInviting] = useState(false);
  const toast = useToast();
  const withdraw = useMembersMutation((h, inviteId: string) => withdrawInvite(h, inviteId));

  return (
    <Page
      title="People"
      description="Who is in the workspace, what they may do, and the lines they call from."
      actions={
        canWrite ? (
          <Button variant="primary" icon={<UserPlus />} onClick={() => setInviting(true)}>
            Invite people
          </Button>
        ) : null
      }
    >
      <Section title="Members">
        {members.isPending ? <Spinner label="Loading people…" /> : null}
        {failedWithoutData(members) ? <Notice tone="error">{members.error.message}</Notice> : null}
        {members.data ? (
          <WindowedList className="ui-list" aria-label="Members" items={sorted} itemKey={memberKey} row={memberRow} rowHeight={57} />
        ) : null}
      </Section>
      {canWrite ? (
        <Section title="Invitations" description="People who were invited and haven't joined yet.">
          {invites.data && invites.data.items.length === 0 ? <p className="people__quiet">No open invitations.</p> : null}
          {invites.data && invites.data.items.length > 0 ? (
            <ul className="ui-list" aria-label="Invitations">
              {invites.data.items.map((invite) => (
                <ListRow
                  key={invite.id}
                  leading={<Mail />}
                  title={invite.email}
                  subtitle={`${roleText(invite.roles)}${invite.invitedByName ? ` · invited by ${isolated(invite.invitedByName)}` : ""}`}
                  trailing={
                    <Button
                      size="sm"
                      busy={withdraw.isPending && withdraw.variables === invite.id}
                      aria-label={`Withdraw the invitation of ${invite.email}`}
                      onClick={() => withdraw.mutate(invite.id, { onSuccess: () => toast.show(`The invitation of ${isolated(invite.email)} was withdrawn.`) })}
                    >
                      Withdraw
                    </Button>
                  }
                />
              ))}
            </ul>
          ) : null}
          {withdraw.isError ? <Notice tone="error">{withdraw.error.message}</Notice> : null}
        </Section>
      ) : null}
      <InviteDialog open={inviting} onClose={() => setInviting(false)} />
    </Page>
  );
}

function InviteDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [email, setEmail] = useState("");
  const [role, setRole] = useState<MemberRole>("agent");
  const toast = useToast();
  const invite = useMembersMutation((h, args: { email: string; role: MemberRole }) => inviteMember(h, args.email, args.role));
  const close = () => {
    invite.reset();
    setEmail("");
    onClose();
  };
  return (
    <Dialog
      open={open}
      title="Invite people"
      onClose={close}
      actions={
        <>
          <Button onClick={close}>Cancel</Button>
          <Button variant="primary" type="submit" form="invite-form" busy={invite.isPending}>
            Send invitation
          </Button>
        </>
      }
    >
      <form
        id="invite-form"
        className="ui-form"
        onSubmit={(event) => {
          event.preventDefault();
          invite.mutate(
            { email: email.trim(), role },
            {
              onSuccess: (sent) => {
                toast.show(`An invitation is on its way to ${isolated(sent.email)}.`, "success");
                close();
              },
            },
          );
        }}
      >
        <TextField label="Email address" type="email" required value={email} onChange={(e) => setEmail(e.target.value)} autoComplete="off" />
        <SelectField label="Role" value={role} onChange={(e) => setRole(e.target.value as MemberRole)} hint="Owners and admins manage the workspace; supervisors see the live board.">
          {MEMBER_ROLES.map((r) => (
            <option key={r} value={r}>
              {ROLE_LABELS[r]}
            </option>
          ))}
        </SelectField>
        {invite.isError ? <Notice tone="error">{invite.error.message}</Notice> : null}
      </form>
    </Dialog>
  );
}
