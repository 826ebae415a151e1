import type { ReactNode } from "react";
import { Page } from "@/shared/ui/page";
import { Dialler } from "./dialler";
import "./phone.css";

// The dialler beside the recent calls (which the recents feature renders), under an offer of a
// call prepared elsewhere (the app-commands feature renders it).
export function PhoneScreen({ recents, offer }: { recents?: ReactNode; offer?: ReactNode }) {
  return (
    <Page title="Phone">
      {offer}
      <div className="phone-screen">
        <div className="phone-screen__dialler">
          <Dialler />
        </div>
        <div className="phone-screen__recents">{recents}</div>
      </div>
    </Page>
  );
}
