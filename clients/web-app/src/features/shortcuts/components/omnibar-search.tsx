import { keepPreviousData, useQuery } from "@tanstack/react-query";
import { Search } from "lucide-react";
import { useEffect, useId, useMemo, useState } from "react";
import { useNavigate } from "@/shared/router/use-navigate";
import { useHttpClient } from "@/shared/api/http-context";
import { recentCallsQuery } from "@/shared/calls/call-sessions";
import { useDialEntry } from "@/shared/dial-intents/dial-entry-context";
import { useSessionState } from "@/shared/session/session-context";
import { useNumberRulesLoaded } from "@/shared/phone-numbers/phone-number";
import { contactSearchQuery } from "../api/contact-search";
import { type OmnibarItem, type OmnibarPage, omnibarGroups } from "../model/omnibar-search";

const TYPING_PAUSE_MS = 150;

// What "Open search" finds as the user types: contacts, recent numbers and pages.
export function OmnibarSearch({ pages, onDone }: { pages: readonly OmnibarPage[]; onDone: () => void }) {
  const http = useHttpClient();
  const { session } = useSessionState();
  const navigate = useNavigate();
  const entry = useDialEntry();
  const [text, setText] = useState("");
  const [query, setQuery] = useState("");
  const [active, setActive] = useState(0);
  const listId = useId();
  const workspaceId = session?.user.tenantId ?? "";
  // Numbers from anywhere in the world read once the numbering plans are here.
  const rulesLoaded = useNumberRulesLoaded();
  const userId = session?.user.id ?? "";

  useEffect(() => {
    const timer = window.setTimeout(() => setQuery(text.trim()), TYPING_PAUSE_MS);
    return () => window.clearTimeout(timer);
  }, [text]);

  const recents = useQuery({ ...recentCallsQuery(http, workspaceId, userId), enabled: session !== null });
  const contacts = useQuery({
    ...contactSearchQuery(http, workspaceId, query),
    enabled: session !== null && query !== "",
    placeholderData: keepPreviousData,
  });
  const groups = useMemo(
    () =>
      omnibarGroups(text, {
        contacts: query === "" ? [] : (contacts.data?.items ?? []),
        recents: recents.data?.items ?? [],
        pages: [...pages],
      }),
    // The typed number reads anew once the numbering plans are here.
    [text, query, contacts.data, recents.data, pages, rulesLoaded],
  );
  const items = groups.flatMap((g) => g.items);
  const activeIndex = Math.min(active, Math.max(items.length - 1, 0));
  const optionId = (i: number) => `${listId}-${i}`;

  function choose(item: OmnibarItem | undefined) {
    if (!item) return;
    onDone();
    if (item.kind === "number") {
      entry.stage(item.number);
      navigate("/phone");
    } else {
      navigate(item.path);
    }
  }

  let index = -1;
  return (
    <div className="omnibar">
      <div className="omnibar__field">
        <Search aria-hidden="true" className="omnibar__icon" />
        <input
          className="omnibar__input"
          type="text"
          role="combobox"
          aria-label="Search contacts, numbers and pages"
          aria-expanded={items.length > 0}
          aria-controls={listId}
          aria-autocomplete="list"
          aria-activedescendant={items.length > 0 ? optionId(activeIndex) : undefined}
          placeholder="Search contacts, numbers and pages"
          autoComplete="off"
          data-autofocus
          // Its code may come after the dialog opened: the field then takes the focus as it shows.
          autoFocus
          value={text}
          onChange={(event) => {
            setText(event.target.value);
            setActive(0);
          }}
          onKeyDown={(event) => {
            if (event.key === "ArrowDown" || event.key === "ArrowUp") {
              event.preventDefault();
              const step = event.key === "ArrowDown" ? 1 : -1;
              setActive((activeIndex + step + items.length) % Math.max(items.length, 1));
            } else if (event.key === "Enter") {
              event.preventDefault();
              choose(items[activeIndex]);
            }
          }}
        />
      </div>
      <div id={listId} role="listbox" aria-label="Results" className="omnibar__results">
        {groups.map((group) => (
          <div key={group.label} role="group" aria-label={group.label} className="omnibar__group">
            <p className="omnibar__group-label" aria-hidden="true">
              {group.label}
            </p>
            {group.items.map((item) => {
              index += 1;
              const i = index;
              return (
                <div
                  key={item.id}
                  id={optionId(i)}
                  role="option"
                  aria-selected={i === activeIndex}
                  className="omnibar__option"
                  onMouseMove={() => setActive(i)}
                  onClick={() => choose(item)}
                >
                  <span className="omnibar__title">{item.title}</span>
                  <span className="omnibar__subtitle">{item.subtitle}</span>
                </div>
              );
            })}
          </div>
        ))}
        {items.length === 0 ? (
          <p className="omnibar__empty">{text.trim() === "" ? "Type a name, a number or a page." : "Nothing found."}</p>
        ) : null}
      </div>
    </div>
  );
}
