import { Search } from "lucide-react";
import { useEffect, useState } from "react";
import { useSearchParams } from "react-router";
import { useDebounced } from "../hooks/use-debounced";

export const SEARCH_DEBOUNCE_MS = 250;

/** The search text, kept in the address (?q=) so that Back and a reload keep it. */
export function useSearchText(): [string, (next: string) => void] {
  const [params, setParams] = useSearchParams();
  const q = params.get("q") ?? "";
  const set = (next: string) =>
    setParams(
      (current) => {
        const updated = new URLSearchParams(current);
        if (next) updated.set("q", next);
        else updated.delete("q");
        return updated;
      },
      { replace: true },
    );
  return [q, set];
}

// A search field that asks once the typing pauses.
export function SearchBox({ label, placeholder, value, onSearch }: { label: string; placeholder: string; value: string; onSearch: (q: string) => void }) {
  const [text, setText] = useState(value);
  const settled = useDebounced(text.trim(), SEARCH_DEBOUNCE_MS);
  useEffect(() => {
    if (settled !== value) onSearch(settled);
    // Only a settled change of the text searches.
  }, [settled]);
  return (
    <div className="search-box" role="search">
      <Search aria-hidden="true" className="search-box__icon" />
      <label className="visually-hidden" htmlFor="contacts-search">
        {label}
      </label>
      <input
        id="contacts-search"
        className="search-box__input"
        type="search"
        placeholder={placeholder}
        value={text}
        autoComplete="off"
        onChange={(event) => setText(event.target.value)}
      />
    </div>
  );
}
