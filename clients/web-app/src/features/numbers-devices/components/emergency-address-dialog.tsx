import { useMutation, useQueryClient } from "@tanstack/react-query";
import { useState } from "react";
import { useHttpClient } from "@/shared/api/http-context";
import { useWorkspaceIds } from "@/shared/session/use-workspace";
import { formatNumberForDisplay } from "@/shared/phone-numbers/phone-number";
import { Button } from "@/shared/ui/button";
import { Dialog } from "@/shared/ui/dialog";
import { SelectField, TextField } from "@/shared/ui/field";
import { Notice } from "@/shared/ui/notice";
import { useToast } from "@/shared/ui/toast";
import { numbersKeys } from "@/shared/numbers/numbers-query";
import { lookUpPlace, saveEmergencyAddress } from "../api/numbers-api";
import { type PostalAddress, type WorkspaceNumber, postalAddressSchema } from "@/contracts/api/numbers.schemas";
import { PlacesAutocomplete } from "./places-autocomplete";

type AddressForm = Omit<PostalAddress, "line2"> & { line2: string };

const EMPTY: AddressForm = { line1: "", line2: "", locality: "", region: "", postalCode: "", country: "US" };

function formOf(address: PostalAddress | null): AddressForm {
  return address ? { ...address, line2: address.line2 ?? "" } : EMPTY;
}

// The number's emergency address: found through the places search (which fills the fields) or
// typed, then checked and saved.
export function EmergencyAddressDialog({ open, number, current, onClose }: { open: boolean; number: WorkspaceNumber; current: PostalAddress | null; onClose: () => void }) {
  const http = useHttpClient();
  const { workspaceId } = useWorkspaceIds();
  const queryClient = useQueryClient();
  const toast = useToast();
  const [form, setForm] = useState<AddressForm>(() => formOf(current));
  const [placeId, setPlaceId] = useState<string | null>(null);
  // One places session per address typed; the look-up ends it.
  const [sessionToken, setSessionToken] = useState(() => crypto.randomUUID());
  const [problem, setProblem] = useState<string | null>(null);
  const lookUp = useMutation({
    mutationFn: (id: string) => lookUpPlace(http, id, sessionToken),
    onSuccess: (place) => {
      setForm({ ...place.address, line2: place.address.line2 ?? "" });
      setPlaceId(place.placeId);
      setSessionToken(crypto.randomUUID());
    },
  });
  const save = useMutation({
    mutationFn: (address: PostalAddress) => saveEmergencyAddress(http, number.id, address, placeId),
    onSuccess: async () => {
      await queryClient.invalidateQueries({ queryKey: numbersKeys.all(workspaceId) });
      toast.show(`The emergency address of ${formatNumberForDisplay(number.e164)} is saved.`, "success");
      onClose();
    },
  });
  const set = (key: keyof AddressForm, value: string) => {
    setForm((f) => ({ ...f, [key]: value }));
    setPlaceId(null);
  };

  return (
    <Dialog
      open={open}
      title={`Emergency address for ${formatNumberForDisplay(number.e164)}`}
      onClose={onClose}
      actions={
        <>
          <Button onClick={onClose}>Cancel</Button>
          <Button variant="primary" type="submit" form="emergency-address-form" busy={save.isPending}>
            Save address
          </Button>
        </>
      }
    >
      <form
        id="emergency-address-form"
        className="ui-form"
        onSubmit={(event) => {
          event.preventDefault();
          const parsed = postalAddressSchema.safeParse({ ...form, line2: form.line2.trim() === "" ? null : form.line2 });
          if (!parsed.success) {
            setProblem("Fill in the street, city, state or region, and postal code.");
            return;
          }
          setProblem(null);
          save.mutate(parsed.data);
        }}
      >
        <PlacesAutocomplete sessionToken={sessionToken} onPick={(p) => lookUp.mutate(p.placeId)} />
        {lookUp.isError ? <Notice tone="error">{lookUp.error.message}</Notice> : null}
        <TextField label="Street address" value={form.line1} onChange={(e) => set("line1", e.target.value)} required maxLength={120} />
        <TextField label="Suite, floor or unit" value={form.line2} onChange={(e) => set("line2", e.target.value)} maxLength={120} />
        <div className="ui-form__row">
          <TextField label="City" value={form.locality} onChange={(e) => set("locality", e.target.value)} required maxLength={80} />
          <TextField label="State or province" value={form.region} onChange={(e) => set("region", e.target.value)} required maxLength={80} />
        </div>
        <div className="ui-form__row">
          <TextField label="Postal code" value={form.postalCode} onChange={(e) => set("postalCode", e.target.value)} required maxLength={20} />
          <SelectField label="Country" value={form.country} onChange={(e) => set("country", e.target.value)}>
            <option value="US">United States</option>
            <option value="CA">Canada</option>
          </SelectField>
        </div>
        {problem ? <Notice tone="error">{problem}</Notice> : null}
        {save.isError ? <Notice tone="error">{save.error.message}</Notice> : null}
      </form>
    </Dialog>
  );
}
