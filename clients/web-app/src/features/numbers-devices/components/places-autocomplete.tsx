import { useQuery } from "@tanstack/react-query";
import { useEffect, useId, useState } from "react";
import { useHttpClient } from "@/shared/api/http-context";
import { autocompletePlaces } from "../api/numbers-api";
import type { PlacePrediction } from "@/contracts/api/numbers.schemas";

const TYPING_PAUSE_MS = 250;

function useSettled(value: string, ms: number): string {
  const [settled, setSettled] = useState(value);
  useEffect(() => {
    const timer = window.setTimeout(() => setSettled(value), ms);
    return () => window.clearTimeout(timer);
  }, [value, ms]);
  return settled;
}

// An address search field with suggestions (an ARIA combobox): typing asks the places service,
// arrows move through the suggestions, Enter or a click picks one.
export function PlacesAutocomplete({ sessionToken, onPick }: { sessionToken: string; onPick: (prediction: PlacePrediction) => void }) {
  const http = useHttpClient();
  const [input, setInput] = useState("");
  const [open, setOpen] = useState(false);
  const [active, setActive] = useState(-1);
  const settled = useSettled(input.trim(), TYPING_PAUSE_MS);
  const listId = useId();
  const inputId = useId();
  const predictions = useQuery({
    queryKey: ["places", sessionToken, settled] as const,
    queryFn: ({ signal }) => autocompletePlaces(http, settled, sessionToken, signal),
    enabled: settled.length >= 3,
    staleTime: 60_000,
  });
  const items = settled.length >= 3 ? (predictions.data?.predictions ?? []) : [];
  const expanded = open && items.length > 0;
  const pick = (prediction: PlacePrediction) => {
    setInput(prediction.text);
    setOpen(false);
    setActive(-1);
    onPick(prediction);
  };

  return (
    <div className="ui-field places">
      <label className="ui-field__label" htmlFor={inputId}>
        Find the address
      </label>
      <input
        id={inputId}
        className="ui-field__input"
        role="combobox"
        aria-autocomplete="list"
        aria-expanded={expanded}
        aria-controls={listId}
        aria-activedescendant={expanded && active >= 0 ? `${listId}-${active}` : undefined}
        autoComplete="off"
        value={input}
        placeholder="Start typing a street address"
        onChange={(e) => {
          setInput(e.target.value);
          setOpen(true);
          setActive(-1);
        }}
        onBlur={() => setOpen(false)}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown" && items.length > 0) {
            e.preventDefault();
            setOpen(true);
            setActive((i) => (i + 1) % items.length);
          } else if (e.key === "ArrowUp" && items.length > 0) {
            e.preventDefault();
            setActive((i) => (i <= 0 ? items.length - 1 : i - 1));
          } else if (e.key === "Enter" && expanded && active >= 0) {
            e.preventDefault();
            const chosen = items[active];
            if (chosen) pick(chosen);
          } else if (e.key === "Escape" && expanded) {
            // Closes the suggestions, not the dialog around them.
            e.preventDefault();
            e.stopPropagation();
            setOpen(false);
          }
        }}
      />
      <ul id={listId} role="listbox" aria-label="Address suggestions" className="places__list" hidden={!expanded}>
        {items.map((p, index) => (
          <li
            key={p.placeId}
            id={`${listId}-${index}`}
            role="option"
            aria-selected={index === active}
            className="places__option"
            // Picked on mouse down, before the field's blur closes the list.
            onMouseDown={(e) => {
              e.preventDefault();
              pick(p);
            }}
          >
            {p.text}
            {p.secondaryText ? <span className="places__secondary">{p.secondaryText}</span> : null}
          </li>
        ))}
      </ul>
      {predictions.isError ? <p className="ui-field__error">{predictions.error.message}</p> : null}
    </div>
  );
}
