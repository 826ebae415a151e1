import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { ListOrdered } from "lucide-react";
import { type FormEvent, useEffect, useState } from "react";
import { useHttpClient } from "@/shared/api/http-context";
import { type CallcenterSettings, type Queue, QUEUE_STRATEGIES, callcenterSettingsReplySchema } from "@/contracts/api/callcenter.schemas";
import { isolated } from "@/shared/text/outside-text";
import { Button } from "@/shared/ui/button";
import { SelectField, TextField } from "@/shared/ui/field";
import { Notice } from "@/shared/ui/notice";
import { RESOURCES, settingsQuery, useAdminList, usePeople, useWorkspaceId } from "../api/admin-api";
import { AdminList } from "./admin-list";
import { NumberField } from "./fields";

const STRATEGY_LABELS: Record<Queue["strategy"], string> = {
  ring_all: "Ring everyone",
  longest_idle: "Longest idle first",
  round_robin: "Round robin",
};

type QueueDraft = Omit<Queue, "id" | "retired">;

const blank = (): QueueDraft => ({
  name: "",
  strategy: "ring_all",
  maxWaitSeconds: 600,
  wrapUpSeconds: 60,
  dispositionSetId: null,
  wrapUpFormId: null,
  memberUserIds: [],
});

function QueueEditor({ draft, change }: { draft: QueueDraft; change: (draft: QueueDraft) => void }) {
  const sets = useAdminList(RESOURCES.dispositionSets);
  const forms = useAdminList(RESOURCES.wrapUpForms);
  const people = usePeople();
  return (
    <>
      <TextField label="Name" value={draft.name} required onChange={(event) => change({ ...draft, name: event.target.value })} />
      <SelectField label="Who rings first" value={draft.strategy} onChange={(event) => change({ ...draft, strategy: event.target.value as Queue["strategy"] })}>
        {QUEUE_STRATEGIES.map((value) => (
          <option key={value} value={value}>
            {STRATEGY_LABELS[value]}
          </option>
        ))}
      </SelectField>
      <div className="admin-form__pair">
        <NumberField label="Longest wait (seconds)" min={10} max={3600} value={draft.maxWaitSeconds} onChange={(value) => change({ ...draft, maxWaitSeconds: value })} />
        <NumberField label="Wrap-up time (seconds)" min={0} max={900} value={draft.wrapUpSeconds} onChange={(value) => change({ ...draft, wrapUpSeconds: value })} />
      </div>
      <SelectField label="Disposition set" value={draft.dispositionSetId ?? ""} onChange={(event) => change({ ...draft, dispositionSetId: event.target.value || null })}>
        <option value="">None</option>
        {(sets.data ?? [])
          .filter((s) => !s.retired || s.id === draft.dispositionSetId)
          .map((s) => (
            <option key={s.id} value={s.id}>
              {s.name}
            </option>
          ))}
      </SelectField>
      <SelectField label="Wrap-up form" value={draft.wrapUpFormId ?? ""} onChange={(event) => change({ ...draft, wrapUpFormId: event.target.value || null })}>
        <option value="">None</option>
        {(forms.data ?? [])
          .filter((f) => !f.retired || f.id === draft.wrapUpFormId)
          .map((f) => (
            <option key={f.id} value={f.id}>
              {f.name}
            </option>
          ))}
      </SelectField>
      <fieldset className="admin-form__set">
        <legend>Members</legend>
        {(people.data ?? []).map((person) => (
          <label key={person.userId} className="admin-check">
            <input
              type="checkbox"
              checked={draft.memberUserIds.includes(person.userId)}
              onChange={(event) =>
                change({
                  ...draft,
                  memberUserIds: event.target.checked ? [...draft.memberUserIds, person.userId] : draft.memberUserIds.filter((id) => id !== person.userId),
                })
              }
            />
            {person.name}
          </label>
        ))}
      </fieldset>
    </>
  );
}

export function QueuesScreen() {
  const people = usePeople();
  const names = new Map((people.data ?? []).map((person) => [person.userId, person.name]));
  return (
    <AdminList<Queue, QueueDraft>
      title="Queues"
      description="Where queue calls wait, who takes them, and what agents record afterwards."
      noun="queue"
      resource={RESOURCES.queues}
      icon={<ListOrdered />}
      nameOf={(queue) => queue.name}
      detailOf={(queue) =>
        `${STRATEGY_LABELS[queue.strategy]} · ${queue.memberUserIds.length === 0 ? "No members" : queue.memberUserIds.map((id) => (names.has(id) ? isolated(names.get(id)!) : "Someone")).join(", ")} · wrap-up ${queue.wrapUpSeconds} s`
      }
      blank={blank}
      draftOf={({ id: _id, retired: _retired, ...draft }) => draft}
      Editor={QueueEditor}
      bodyOf={(draft) => ({ ...draft, name: draft.name.trim() })}
      problemOf={(draft) => (draft.name.trim() ? null : "A queue needs a name.")}
    >
      <SettingsSection />
    </AdminList>
  );
}

// The workspace's call-centre settings (GET and PATCH /v1/callcenter/settings).
function SettingsSection() {
  const http = useHttpClient();
  const workspaceId = useWorkspaceId();
  const queryClient = useQueryClient();
  const settings = useQuery(settingsQuery(http, workspaceId));
  const [draft, setDraft] = useState<CallcenterSettings | null>(null);
  useEffect(() => {
    if (settings.data) setDraft(settings.data);
  }, [settings.data]);
  const save = useMutation({
    mutationFn: (body: CallcenterSettings) => http.requestParsed("/v1/callcenter/settings", callcenterSettingsReplySchema, { method: "PATCH", body }),
    onSuccess: (reply) => queryClient.setQueryData(settingsQuery(http, workspaceId).queryKey, reply.settings),
  });
  if (!draft) return null;
  function submit(event: FormEvent) {
    event.preventDefault();
    if (draft) save.mutate(draft);
  }
  return (
    <form className="admin-settings" onSubmit={submit} aria-labelledby="callcenter-settings-title">
      <h2 id="callcenter-settings-title" className="admin-settings__title">
        Call-centre settings
      </h2>
      <div className="admin-form__pair">
        <NumberField
          label="Default wrap-up time (seconds)"
          min={0}
          max={900}
          value={draft.defaultWrapUpSeconds}
          onChange={(value) => setDraft({ ...draft, defaultWrapUpSeconds: value })}
        />
        <SelectField label="Status after signing in" value={draft.statusAtSignIn} onChange={(event) => setDraft({ ...draft, statusAtSignIn: event.target.value as CallcenterSettings["statusAtSignIn"] })}>
          <option value="available">Available</option>
          <option value="away">Away</option>
        </SelectField>
      </div>
      <label className="admin-check">
        <input type="checkbox" checked={draft.recordQueueCalls} onChange={(event) => setDraft({ ...draft, recordQueueCalls: event.target.checked })} />
        Record queue calls
      </label>
      {save.isError ? <Notice tone="error">{save.error.message}</Notice> : null}
      {save.isSuccess ? <Notice tone="success">Settings saved.</Notice> : null}
      <div>
        <Button type="submit" busy={save.isPending}>
          Save settings
        </Button>
      </div>
    </form>
  );
}
