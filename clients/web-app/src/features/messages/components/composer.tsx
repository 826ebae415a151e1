import { Send } from "lucide-react";
import { type FormEvent, useId } from "react";
import { Button } from "@/shared/ui/button";
import { MESSAGE_MAX_LENGTH } from "@/contracts/api/messages.schemas";
import { useMessageDraft } from "../hooks/use-message-draft";
import { charactersLeft, sendKey } from "../model/compose";

// The text box under a conversation. `onSend` resolves true once the text went out; the text
// stays in the box when it did not, and an unsent text stays for the conversation (`draftKey`)
// across a forced sign-out.
export function Composer({ label, draftKey, enterToSend, disabled, busy, onSend }: { label: string; draftKey: string; enterToSend: boolean; disabled?: boolean; busy?: boolean; onSend: (text: string) => Promise<boolean> }) {
  const [text, setText] = useMessageDraft(draftKey);
  const hintId = useId();
  const left = charactersLeft(text);
  const send = async () => {
    if (text.trim() === "" || disabled || busy) return;
    if (await onSend(text)) setText("");
  };
  return (
    <form
      className="composer"
      onSubmit={(event: FormEvent) => {
        event.preventDefault();
        void send();
      }}
    >
      <label htmlFor="composer-text" className="visually-hidden">
        {label}
      </label>
      <textarea
        id="composer-text"
        className="composer__input"
        rows={2}
        maxLength={MESSAGE_MAX_LENGTH}
        placeholder={disabled ? "Texting is off for this conversation" : "Write a text message"}
        value={text}
        disabled={disabled}
        aria-describedby={hintId}
        onChange={(event) => setText(event.target.value)}
        onKeyDown={(event) => {
          if (sendKey(event.nativeEvent, enterToSend) === "send") {
            event.preventDefault();
            void send();
          }
        }}
      />
      <div className="composer__bar">
        <span id={hintId} className="composer__hint">
          {left !== null ? `${left} characters left · ` : ""}
          {enterToSend ? "Enter to send, Shift+Enter for a new line" : "Ctrl+Enter to send"}
        </span>
        <Button type="submit" variant="primary" icon={<Send />} busy={busy} disabled={disabled || text.trim() === ""}>
          Send
        </Button>
      </div>
    </form>
  );
}
