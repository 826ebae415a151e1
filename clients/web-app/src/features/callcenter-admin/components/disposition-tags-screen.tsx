import { useMutation, useQueryClient } from "@tanstack/react-query";
import { Archive, ArchiveRestore, ArrowDown, ArrowUp, Pencil, Tag } from "lucide-react";
import { type FormEvent, useState } from "react";
import { useHttpClient } from "@/shared/api/http-context";
import { type DispositionTag, dispositionTagReplySchema, dispositionTagsReplySchema } from "@/contracts/api/callcenter.schemas";
import { isolated } from "@/shared/text/outside-text";
import { Button, IconButton } from "@/shared/ui/button";
import { Dialog } from "@/shared/ui/dialog";
import { TextField } from "@/shared/ui/field";
import { Notice } from "@/shared/ui/notice";
import { Page, Spinner } from "@/shared/ui/page";
import { tagsQuery, useTags, useWorkspaceId } from "../api/admin-api";
import "./admin.css";
import { failedWithoutData } from "@/shared/api/reachability";

// Settings › Disposition tags: the workspace's outcomes of calls, in the order agents see them.
export function DispositionTagsScreen() {
  const http = useHttpClient();
  const workspaceId = useWorkspaceId();
  const queryClient = useQueryClient();
  const tags = useTags();
  const [label, setLabel] = useState("");
  const [renaming, setRenaming] = useState<DispositionTag | null>(null);
  const settle = (next?: DispositionTag[]) =>
    next ? queryClient.setQueryData(tagsQuery(http, workspaceId).queryKey, next) : queryClient.invalidateQueries({ queryKey: tagsQuery(http, workspaceId).queryKey });
  const add = useMutation({
    mutationFn: (text: string) => http.requestParsed("/v1/disposition-tags", dispositionTagReplySchema, { method: "POST", body: { label: text } }),
    onSuccess: () => {
      setLabel("");
      void settle();
    },
  });
  const patch = useMutation({
    mutationFn: ({ id, body }: { id: string; body: { label?: string; retired?: boolean } }) =>
      http.requestParsed(`/v1/disposition-tags/${encodeURIComponent(id)}`, dispositionTagReplySchema, { method: "PATCH", body }),
    onSuccess: () => void settle(),
  });
  const order = useMutation({
    mutationFn: (tagIds: string[]) => http.requestParsed("/v1/disposition-tags/order", dispositionTagsReplySchema, { method: "PUT", body: { tagIds } }),
    onSuccess: (reply) => void settle(reply.tags),
  });
  const all = tags.data ?? [];
  function move(index: number, by: -1 | 1) {
    const ids = all.map((tag) => tag.id);
    const [moved] = ids.splice(index, 1);
    ids.splice(index + by, 0, moved!);
    order.mutate(ids);
  }
  function submit(event: FormEvent) {
    event.preventDefault();
    if (label.trim()) add.mutate(label.trim());
  }
  const error = add.error ?? patch.error ?? order.error;
  return (
    <Page title="Disposition tags" description="How agents mark the outcome of a call. Disposition sets pick from these.">
      <form className="admin-inline-form" onSubmit={submit}>
        <TextField label="New tag" value={label} maxLength={60} onChange={(event) => setLabel(event.target.value)} />
        <Button type="submit" busy={add.isPending} disabled={!label.trim()}>
          Add tag
        </Button>
      </form>
      {error ? <Notice tone="error">{error.message}</Notice> : null}
      {tags.isPending ? <Spinner label="Loading tags…" /> : null}
      {failedWithoutData(tags) ? <Notice tone="error">{tags.error.message}</Notice> : null}
      {all.length > 0 ? (
        <ol className="ui-list admin-list" aria-label="Disposition tags">
          {all.map((tag, index) => (
            <li key={tag.id} className="ui-list-row admin-row" aria-label={tag.label}>
              <span className="ui-list-row__leading" aria-hidden="true">
                <Tag />
              </span>
              <span className="ui-list-row__text">
                <span className="ui-list-row__title">
                  {tag.label}
                  {tag.retired ? <span className="admin-row__retired">Retired</span> : null}
                </span>
              </span>
              <span className="admin-row__actions">
                <IconButton label={`Move ${tag.label} up`} size="sm" icon={<ArrowUp />} disabled={index === 0 || order.isPending} onClick={() => move(index, -1)} />
                <IconButton label={`Move ${tag.label} down`} size="sm" icon={<ArrowDown />} disabled={index === all.length - 1 || order.isPending} onClick={() => move(index, 1)} />
                {!tag.retired ? (
                  <Button size="sm" icon={<Pencil />} aria-label={`Rename ${tag.label}`} onClick={() => setRenaming(tag)}>
                    Rename
                  </Button>
                ) : null}
                <Button
                  size="sm"
                  icon={tag.retired ? <ArchiveRestore /> : <Archive />}
                  aria-label={`${tag.retired ? "Restore" : "Retire"} ${tag.label}`}
                  disabled={patch.isPending}
                  onClick={() => patch.mutate({ id: tag.id, body: { retired: !tag.retired } })}
                >
                  {tag.retired ? "Restore" : "Retire"}
                </Button>
              </span>
            </li>
          ))}
        </ol>
      ) : null}
      {renaming ? (
        <RenameDialog
          tag={renaming}
          onClose={() => setRenaming(null)}
          onSave={(text) => patch.mutate({ id: renaming.id, body: { label: text } }, { onSuccess: () => setRenaming(null) })}
          error={patch.isError ? patch.error.message : null}
        />
      ) : null}
    </Page>
  );
}

function RenameDialog({ tag, onClose, onSave, error }: { tag: DispositionTag; onClose: () => void; onSave: (label: string) => void; error: string | null }) {
  const [label, setLabel] = useState(tag.label);
  return (
    <Dialog open title={`Rename ${isolated(tag.label)}`} onClose={onClose}>
      <form
        className="admin-form"
        onSubmit={(event) => {
          event.preventDefault();
          if (label.trim()) onSave(label.trim());
        }}
      >
        <TextField label="Name" value={label} maxLength={60} onChange={(event) => setLabel(event.target.value)} />
        {error ? <Notice tone="error">{error}</Notice> : null}
        <div className="admin-form__actions">
          <Button onClick={onClose}>Cancel</Button>
          <Button type="submit" variant="primary" disabled={!label.trim()}>
            Save
          </Button>
        </div>
      </form>
    </Dialog>
  );
}
