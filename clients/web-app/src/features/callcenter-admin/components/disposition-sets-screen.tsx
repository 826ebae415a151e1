import { Tags } from "lucide-react";
import type { DispositionSet } from "@/contracts/api/callcenter.schemas";
import { TextField } from "@/shared/ui/field";
import { RESOURCES, useTags } from "../api/admin-api";
import { AdminList } from "./admin-list";

type SetDraft = Omit<DispositionSet, "id" | "retired">;

function SetEditor({ draft, change }: { draft: SetDraft; change: (draft: SetDraft) => void }) {
  const tags = useTags();
  return (
    <>
      <TextField label="Name" value={draft.name} onChange={(event) => change({ ...draft, name: event.target.value })} />
      <fieldset className="admin-form__set">
        <legend>Dispositions offered</legend>
        {(tags.data ?? [])
          .filter((tag) => !tag.retired || draft.tagIds.includes(tag.id))
          .map((tag) => (
            <label key={tag.id} className="admin-check">
              <input
                type="checkbox"
                checked={draft.tagIds.includes(tag.id)}
                onChange={(event) => change({ ...draft, tagIds: event.target.checked ? [...draft.tagIds, tag.id] : draft.tagIds.filter((id) => id !== tag.id) })}
              />
              {tag.label}
            </label>
          ))}
      </fieldset>
    </>
  );
}

export function DispositionSetsScreen() {
  const tags = useTags();
  const labels = new Map((tags.data ?? []).map((tag) => [tag.id, tag.label]));
  return (
    <AdminList<DispositionSet, SetDraft>
      title="Disposition sets"
      description="The outcomes agents choose from after a queue's calls."
      noun="disposition set"
      resource={RESOURCES.dispositionSets}
      icon={<Tags />}
      nameOf={(set) => set.name}
      detailOf={(set) => set.tagIds.map((id) => labels.get(id) ?? "Unknown").join(" · ") || "No dispositions"}
      blank={() => ({ name: "", tagIds: [] })}
      draftOf={({ id: _id, retired: _retired, ...draft }) => draft}
      Editor={SetEditor}
      bodyOf={(draft) => ({ ...draft, name: draft.name.trim() })}
      problemOf={(draft) => (!draft.name.trim() ? "A disposition set needs a name." : draft.tagIds.length === 0 ? "Choose at least one disposition." : null)}
    />
  );
}
