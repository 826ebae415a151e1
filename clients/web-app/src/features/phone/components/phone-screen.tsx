import type { ReactNode } from "react";
import { Page } from "@/shared/ui/page";
import { Dialler } from "./dialler";
import "./phone.css";

// The dialler beside the recent calls (which the recents feature renders).
export function PhoneScreen({ recents }: { recents?: ReactNode }) {
  return (
    <Page title="Phone">
      <div className="phone-screen">
        <div className="phone-screen__dialler">
          <Dialler />
        </div>
        <div className="phone-screen__recents">{recents}</div>
      </div>
    </Page>
  );
}
