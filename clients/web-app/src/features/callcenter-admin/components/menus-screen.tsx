import { Plus, Trash2, Workflow } from "lucide-react";
import { MENU_TARGET_KINDS, type Menu, type MenuOption } from "@/contracts/api/callcenter.schemas";
import { isolated } from "@/shared/text/outside-text";
import { Button, IconButton } from "@/shared/ui/button";
import { SelectField, TextField } from "@/shared/ui/field";
import { RESOURCES, useAdminList, usePeople } from "../api/admin-api";
import { AdminList } from "./admin-list";
import { NumberField } from "./fields";

const KEYS = ["1", "2", "3", "4", "5", "6", "7", "8", "9", "0", "*", "#"];
const KIND_LABELS: Record<MenuOption["target"]["kind"], string> = { queue: "Queue", user: "Person", menu: "Another menu", voicemail: "Voicemail" };

type MenuDraft = Omit<Menu, "id" | "retired">;

const blank = (): MenuDraft => ({ name: "", greeting: "", timeoutSeconds: 8, options: [] });

function MenuEditor({ draft, change }: { draft: MenuDraft; change: (draft: MenuDraft) => void }) {
  const queues = useAdminList(RESOURCES.queues);
  const menus = useAdminList(RESOURCES.menus);
  const people = usePeople();
  const targets: Record<MenuOption["target"]["kind"], Array<{ value: string; label: string }>> = {
    queue: (queues.data ?? []).filter((q) => !q.retired).map((q) => ({ value: q.id, label: q.name })),
    user: (people.data ?? []).map((p) => ({ value: p.userId, label: p.name })),
    menu: (menus.data ?? []).filter((m) => !m.retired && m.name !== draft.name).map((m) => ({ value: m.id, label: m.name })),
    voicemail: [{ value: "", label: "The workspace voicemail" }],
  };
  const setOption = (index: number, option: MenuOption) => change({ ...draft, options: draft.options.map((o, i) => (i === index ? option : o)) });
  const free = KEYS.find((key) => !draft.options.some((option) => option.digit === key)) ?? "1";
  return (
    <>
      <TextField label="Name" value={draft.name} onChange={(event) => change({ ...draft, name: event.target.value })} />
      <div className="ui-field">
        <label className="ui-field__label" htmlFor="menu-greeting">
          Greeting
        </label>
        <textarea id="menu-greeting" className="ui-field__input admin-textarea" rows={3} value={draft.greeting} onChange={(event) => change({ ...draft, greeting: event.target.value })} />
      </div>
      <NumberField label="Wait for a key (seconds)" min={1} max={60} value={draft.timeoutSeconds} onChange={(value) => change({ ...draft, timeoutSeconds: value })} />
      <fieldset className="admin-form__set">
        <legend>Keys</legend>
        {draft.options.map((option, index) => (
          <div key={index} className="admin-option">
            <SelectField label="Key" value={option.digit} onChange={(event) => setOption(index, { ...option, digit: event.target.value })}>
              {KEYS.map((key) => (
                <option key={key} value={key}>
                  {key}
                </option>
              ))}
            </SelectField>
            <TextField label="Says" value={option.label} onChange={(event) => setOption(index, { ...option, label: event.target.value })} />
            <SelectField
              label="Goes to"
              value={option.target.kind}
              onChange={(event) => {
                const kind = event.target.value as MenuOption["target"]["kind"];
                setOption(index, { ...option, target: { kind, id: targets[kind][0]?.value ?? "" } });
              }}
            >
              {MENU_TARGET_KINDS.map((kind) => (
                <option key={kind} value={kind}>
                  {KIND_LABELS[kind]}
                </option>
              ))}
            </SelectField>
            <SelectField label="Which" value={option.target.id} onChange={(event) => setOption(index, { ...option, target: { ...option.target, id: event.target.value } })}>
              {targets[option.target.kind].map((target) => (
                <option key={target.value} value={target.value}>
                  {target.label}
                </option>
              ))}
            </SelectField>
            <IconButton label={`Remove key ${option.digit}`} icon={<Trash2 />} onClick={() => change({ ...draft, options: draft.options.filter((_, i) => i !== index) })} />
          </div>
        ))}
        <div>
          <Button
            size="sm"
            icon={<Plus />}
            onClick={() => change({ ...draft, options: [...draft.options, { digit: free, label: "", target: { kind: "queue", id: targets.queue[0]?.value ?? "" } }] })}
          >
            Add a key
          </Button>
        </div>
      </fieldset>
    </>
  );
}

export function MenusScreen() {
  return (
    <AdminList<Menu, MenuDraft>
      title="Phone menus"
      description="What callers hear first, and where each key takes them."
      noun="menu"
      resource={RESOURCES.menus}
      icon={<Workflow />}
      nameOf={(menu) => menu.name}
      detailOf={(menu) => (menu.options.length ? menu.options.map((o) => `${o.digit}: ${isolated(o.label)}`).join(" · ") : "No keys yet")}
      blank={blank}
      draftOf={({ id: _id, retired: _retired, ...draft }) => draft}
      Editor={MenuEditor}
      bodyOf={(draft) => ({ ...draft, name: draft.name.trim() })}
      problemOf={(draft) => {
        if (!draft.name.trim()) return "A menu needs a name.";
        if (new Set(draft.options.map((o) => o.digit)).size !== draft.options.length) return "Each key may lead to one place only.";
        if (draft.options.some((o) => !o.label.trim())) return "Say what each key does.";
        return null;
      }}
    />
  );
}
