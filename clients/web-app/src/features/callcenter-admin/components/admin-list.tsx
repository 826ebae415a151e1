import { Archive, ArchiveRestore, Pencil, Plus } from "lucide-react";
import { type FormEvent, type ReactNode, useState } from "react";
import { Button } from "@/shared/ui/button";
import { Dialog } from "@/shared/ui/dialog";
import { Notice } from "@/shared/ui/notice";
import { EmptyState, Page, Spinner } from "@/shared/ui/page";
import { Sentence } from "@/shared/ui/sentence";
import { WindowedList } from "@/shared/ui/windowed-list";
import { type AdminResource, useAdminList, useAdminSave } from "../api/admin-api";
import "./admin.css";
import { failedWithoutData } from "@/shared/api/reachability";

interface Retirable {
  id: string;
  retired: boolean;
}

export interface AdminListProps<T extends Retirable, D> {
  title: string;
  description: string;
  noun: string;
  resource: AdminResource<T>;
  icon: ReactNode;
  nameOf: (record: T) => string;
  detailOf: (record: T) => ReactNode;
  // A draft for a new record and for an existing one, the editor of a draft, and the body it sends.
  blank: () => D;
  draftOf: (record: T) => D;
  Editor: (props: { draft: D; change: (draft: D) => void }) => ReactNode;
  bodyOf: (draft: D) => Record<string, unknown>;
  problemOf?: (draft: D) => string | null;
  children?: ReactNode;
}

const recordKey = (record: Retirable) => record.id;

// A list of one kind of record with create, edit and retire (and restore).
export function AdminList<T extends Retirable, D>(props: AdminListProps<T, D>) {
  const { title, description, noun, resource, icon, nameOf, detailOf } = props;
  const list = useAdminList(resource);
  const save = useAdminSave<T, D>(resource);
  const [showRetired, setShowRetired] = useState(false);
  const [editing, setEditing] = useState<{ id?: string; draft: D } | null>(null);
  const records = (list.data ?? []).filter((record) => showRetired || !record.retired);
  const retiredCount = (list.data ?? []).filter((record) => record.retired).length;
  const row = (record: T) => (
    <li className="ui-list-row admin-row" aria-label={nameOf(record)}>
      <span className="ui-list-row__leading" aria-hidden="true">
        {icon}
      </span>
      <span className="ui-list-row__text">
        <span className="ui-list-row__title">
          {nameOf(record)}
          {record.retired ? <span className="admin-row__retired">Retired</span> : null}
        </span>
        <span className="ui-list-row__subtitle">
          <Sentence>{detailOf(record)}</Sentence>
        </span>
      </span>
      <span className="admin-row__actions">
        {!record.retired ? (
          <Button size="sm" icon={<Pencil />} aria-label={`Edit ${nameOf(record)}`} onClick={() => setEditing({ id: record.id, draft: props.draftOf(record) })}>
            Edit
          </Button>
        ) : null}
        <Button
          size="sm"
          icon={record.retired ? <ArchiveRestore /> : <Archive />}
          aria-label={`${record.retired ? "Restore" : "Retire"} ${nameOf(record)}`}
          disabled={save.isPending}
          onClick={() => save.mutate({ id: record.id, body: { retired: !record.retired } })}
        >
          {record.retired ? "Restore" : "Retire"}
        </Button>
      </span>
    </li>
  );

  return (
    <Page
      title={title}
      description={description}
      actions={
        <Button variant="primary" icon={<Plus />} onClick={() => setEditing({ draft: props.blank() })}>
          New {noun}
        </Button>
      }
    >
      {list.isPending ? <Spinner label={`Loading ${title.toLowerCase()}…`} /> : null}
      {failedWithoutData(list) ? <Notice tone="error">{list.error.message}</Notice> : null}
      {save.isError && !editing ? <Notice tone="error">{save.error.message}</Notice> : null}
      {list.isSuccess && records.length === 0 ? (
        <EmptyState icon={icon} title={`No ${title.toLowerCase()} yet`}>
          Create the first one with New {noun}.
        </EmptyState>
      ) : null}
      {records.length > 0 ? (
        <WindowedList className="ui-list admin-list" aria-label={title} items={records} itemKey={recordKey} row={row} rowHeight={57} />
      ) : null}
      {retiredCount > 0 ? (
        <label className="admin-toggle">
          <input type="checkbox" checked={showRetired} onChange={(event) => setShowRetired(event.target.checked)} />
          Show retired ({retiredCount})
        </label>
      ) : null}
      {props.children}
      {editing ? (
        <EditorDialog
          title={editing.id ? `Edit ${noun}` : `New ${noun}`}
          draft={editing.draft}
          Editor={props.Editor}
          problemOf={props.problemOf}
          error={save.isError ? save.error.message : null}
          busy={save.isPending}
          onClose={() => {
            setEditing(null);
            save.reset();
          }}
          onSave={(draft) =>
            save.mutate(
              { id: editing.id, body: props.bodyOf(draft) },
              {
                onSuccess: () => setEditing(null),
              },
            )
          }
        />
      ) : null}
    </Page>
  );
}

function EditorDialog<D>({
  title,
  draft: initial,
  Editor,
  problemOf,
  error,
  busy,
  onClose,
  onSave,
}: {
  title: string;
  draft: D;
  Editor: (props: { draft: D; change: (draft: D) => void }) => ReactNode;
  problemOf?: (draft: D) => string | null;
  error: string | null;
  busy: boolean;
  onClose: () => void;
  onSave: (draft: D) => void;
}) {
  const [draft, setDraft] = useState(initial);
  const [problem, setProblem] = useState<string | null>(null);
  function submit(event: FormEvent) {
    event.preventDefault();
    const found = problemOf?.(draft) ?? null;
    setProblem(found);
    if (!found) onSave(draft);
  }
  return (
    // Wide: the editors' forms are wider than a plain dialog, which would cut off their Save button.
    <Dialog open wide title={title} onClose={onClose}>
      <form className="admin-form" onSubmit={submit} noValidate>
        <Editor draft={draft} change={setDraft} />
        {problem ?? error ? <Notice tone="error">{problem ?? error}</Notice> : null}
        <div className="admin-form__actions">
          <Button onClick={onClose}>Cancel</Button>
          <Button type="submit" variant="primary" busy={busy}>
            Save
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
