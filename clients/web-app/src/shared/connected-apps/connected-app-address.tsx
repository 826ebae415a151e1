import { Copy } from "lucide-react";
import { useId, useState } from "react";
import { useHttpClient } from "../api/http-context";
import { Button } from "../ui/button";
import { Section } from "../ui/section";

// Where an agent client (an AI assistant app) connects to this workspace: the API base and /mcp.
export function connectedAppAddress(apiBase: string): string {
  return `${apiBase.replace(/\/+$/, "")}/mcp`;
}

// The address with a copy button, shown where connected apps are listed.
export function ConnectedAppAddress() {
  const { baseUrl } = useHttpClient();
  const address = connectedAppAddress(baseUrl);
  const id = useId();
  const [copied, setCopied] = useState<"yes" | "no" | null>(null);
  return (
    <Section title="Connect an app" description="Give this address to an assistant app that supports connected apps; you approve what it may do when it first connects.">
      <div className="ui-field">
        <label className="ui-field__label" htmlFor={id}>
          Connected-app address
        </label>
        <div className="ui-form__actions">
          <input id={id} className="ui-field__input" readOnly value={address} size={Math.min(60, address.length + 2)} onFocus={(e) => e.currentTarget.select()} />
          <Button
            icon={<Copy />}
            onClick={() => {
              navigator.clipboard
                ?.writeText(address)
                .then(() => setCopied("yes"))
                .catch(() => setCopied("no"));
              if (!navigator.clipboard) setCopied("no");
            }}
          >
            Copy
          </Button>
        </div>
        <p className="ui-field__hint" role="status">
          {copied === "yes" ? "Copied." : copied === "no" ? "Couldn't copy: select the address and copy it yourself." : ""}
        </p>
      </div>
    </Section>
  );
}
