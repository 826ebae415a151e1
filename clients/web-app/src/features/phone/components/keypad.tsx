import { KEYPAD_KEYS } from "../model/keypad";

// Twelve keys, three a row. Each key's accessible name is its character.
export function Keypad({ onKey, label, disabled }: { onKey: (key: string) => void; label: string; disabled?: boolean }) {
  return (
    <div className="keypad" role="group" aria-label={label}>
      {KEYPAD_KEYS.map(({ key, letters }) => (
        <button key={key} type="button" className="keypad__key" aria-label={key} disabled={disabled} onClick={() => onKey(key)}>
          <span className="keypad__digit" aria-hidden="true">
            {key}
          </span>
          <span className="keypad__letters" aria-hidden="true">
            {letters}
          </span>
        </button>
      ))}
    </div>
  );
}
