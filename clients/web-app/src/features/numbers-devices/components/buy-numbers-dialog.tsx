import { useMutation, useQuery, useQueryClient } from "@tanstack/react-query";
import { Search } from "lucide-react";
import { useState } from "react";
import { useHttpClient } from "@/shared/api/http-context";
import { useWorkspaceIds } from "@/shared/session/use-workspace";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { Button } from "@/shared/ui/button";
import { ConfirmDialog } from "@/shared/ui/confirm-dialog";
import { Dialog } from "@/shared/ui/dialog";
import { SelectField, TextField } from "@/shared/ui/field";
import { ListRow } from "@/shared/ui/list-row";
import { Notice } from "@/shared/ui/notice";
import { useToast } from "@/shared/ui/toast";
import { numbersKeys } from "@/shared/numbers/numbers-query";
import { buyNumbers, searchNumbers, searchOptionsQuery } from "../api/numbers-api";
import type { AvailableNumber, NumberType } from "@/contracts/api/numbers.schemas";
import { NUMBER_TYPE_LABELS, type SearchForm, moneyText, placeText, purchaseCost, searchQueryOf } from "../model/number-texts";

const INITIAL: SearchForm = { country: "US", type: "local", region: "", locality: "", areaCode: "", contains: "", limit: 10 };

// Search the carrier's numbers with filters, pick some, and buy them after a confirmation that
// names the price.
export function BuyNumbersDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const http = useHttpClient();
  const { workspaceId } = useWorkspaceIds();
  const queryClient = useQueryClient();
  const toast = useToast();
  const options = useQuery({ ...searchOptionsQuery(http, workspaceId), enabled: open });
  const [form, setForm] = useState<SearchForm>(INITIAL);
  const [chosen, setChosen] = useState<AvailableNumber[]>([]);
  const [confirming, setConfirming] = useState(false);
  // One key per purchase decision: a repeated click or a retried request buys once.
  const [purchaseKey, setPurchaseKey] = useState(() => crypto.randomUUID());
  const search = useMutation({ mutationFn: (f: SearchForm) => searchNumbers(http, searchQueryOf(f)) });
  const country = options.data?.countries.find((c) => c.code === form.country);
  const types: NumberType[] = country?.types ?? ["local"];
  const cost = purchaseCost(chosen);
  const set = <K extends keyof SearchForm>(key: K, value: SearchForm[K]) => setForm((f) => ({ ...f, [key]: value }));
  const close = () => {
    setChosen([]);
    search.reset();
    onClose();
  };

  return (
    <Dialog
      open={open}
      title="Buy numbers"
      onClose={close}
      className="buy-numbers"
      actions={
        <>
          <Button onClick={close}>Cancel</Button>
          <Button variant="primary" disabled={chosen.length === 0} onClick={() => setConfirming(true)}>
            {chosen.length === 1 ? "Buy 1 number" : `Buy ${chosen.length} numbers`}
          </Button>
        </>
      }
    >
      <form
        className="ui-form"
        aria-label="Number search"
        onSubmit={(event) => {
          event.preventDefault();
          setChosen([]);
          search.mutate(form);
        }}
      >
        <div className="ui-form__row">
          <SelectField
            label="Country"
            value={form.country}
            onChange={(e) => {
              const next = options.data?.countries.find((c) => c.code === e.target.value);
              setForm((f) => ({ ...f, country: e.target.value, type: next?.types.includes(f.type) ? f.type : (next?.types[0] ?? "local") }));
            }}
          >
            {(options.data?.countries ?? [{ code: "US", name: "United States" }]).map((c) => (
              <option key={c.code} value={c.code}>
                {c.name}
              </option>
            ))}
          </SelectField>
          <SelectField label="Type" value={form.type} onChange={(e) => set("type", e.target.value as NumberType)}>
            {types.map((t) => (
              <option key={t} value={t}>
                {NUMBER_TYPE_LABELS[t]}
              </option>
            ))}
          </SelectField>
          <TextField label="Area code" inputMode="numeric" value={form.areaCode} onChange={(e) => set("areaCode", e.target.value)} maxLength={5} />
        </div>
        <div className="ui-form__row">
          <TextField label="State or region" value={form.region} onChange={(e) => set("region", e.target.value)} maxLength={64} />
          <TextField label="City" value={form.locality} onChange={(e) => set("locality", e.target.value)} maxLength={64} />
          <TextField label="Contains digits" value={form.contains} onChange={(e) => set("contains", e.target.value)} maxLength={10} />
          <SelectField label="Results" value={String(form.limit)} onChange={(e) => set("limit", Number(e.target.value))}>
            {[5, 10, 20, 50].map((n) => (
              <option key={n} value={n}>
                {n}
              </option>
            ))}
          </SelectField>
        </div>
        <div className="ui-form__actions">
          <Button type="submit" icon={<Search />} busy={search.isPending}>
            Search
          </Button>
        </div>
      </form>
      {search.isError ? <Notice tone="error">{search.error.message}</Notice> : null}
      {search.data && search.data.items.length === 0 ? <Notice>No numbers match. Try another area code or fewer filters.</Notice> : null}
      {search.data && search.data.items.length > 0 ? (
        <ul className="ui-list buy-numbers__results" aria-label="Available numbers">
          {search.data.items.map((n) => {
            const checked = chosen.some((c) => c.e164 === n.e164);
            return (
              <ListRow
                key={n.e164}
                title={
                  <label className="buy-numbers__result">
                    <input
                      type="checkbox"
                      checked={checked}
                      onChange={() => setChosen((all) => (checked ? all.filter((c) => c.e164 !== n.e164) : [...all, n]))}
                    />
                    {formatNumberForDisplay(n.e164)}
                  </label>
                }
                subtitle={`${placeText(n)} · ${n.capabilities.map((c) => (c === "sms" ? "Texts" : "Calls")).join(" and ")}`}
                trailing={`${moneyText(n.monthlyPrice)}/month`}
              />
            );
          })}
        </ul>
      ) : null}
      <ConfirmDialog
        open={confirming}
        title={chosen.length === 1 ? "Buy this number?" : `Buy ${chosen.length} numbers?`}
        confirmLabel="Buy"
        tone="primary"
        onClose={() => setConfirming(false)}
        onConfirm={async () => {
          await buyNumbers(
            http,
            chosen.map((n) => n.e164),
            purchaseKey,
          );
          setPurchaseKey(crypto.randomUUID());
          await queryClient.invalidateQueries({ queryKey: numbersKeys.purchases(workspaceId) });
          toast.show(chosen.length === 1 ? "Buying your number…" : "Buying your numbers…");
          close();
        }}
      >
        <p>{chosen.map((n) => formatNumberForDisplay(n.e164)).join(", ")}</p>
        {cost ? (
          <p>
            This costs {cost.upfront} now and {cost.monthly} a month until the {chosen.length === 1 ? "number is" : "numbers are"} released.
          </p>
        ) : (
          <p>These numbers are charged in different currencies; each is billed at its own price.</p>
        )}
      </ConfirmDialog>
    </Dialog>
  );
}
