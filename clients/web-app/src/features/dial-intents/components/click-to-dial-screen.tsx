import { useState } from "react";
import { PRODUCT_NAME } from "@/shared/brand/config";
import { usePlatform } from "@/shared/platform/platform-context";
import { useIdentity } from "@/shared/session/use-identity";
import { browserStorage } from "@/shared/session/session-store";
import { Button } from "@/shared/ui/button";
import { Notice } from "@/shared/ui/notice";
import { Page } from "@/shared/ui/page";
import { readAutoCall, writeAutoCall } from "../model/auto-call-setting";
import { registerTelHandler } from "../model/tel-handler";
import "./click-to-dial.css";

type HandlerOutcome = "asked" | "failed" | null;

// Settings › Click to dial: phone links in the browser, and whether a number the user confirmed in
// the browser extension is called at once.
export function ClickToDialScreen() {
  const { desktopShell } = usePlatform();
  const { userId } = useIdentity();
  const [autoCall, setAutoCall] = useState(() => readAutoCall(browserStorage(), userId));
  const [autoCallSaved, setAutoCallSaved] = useState(true);
  const [handler, setHandler] = useState<HandlerOutcome>(null);

  return (
    <Page
      title="Click to dial"
      description={`Numbers from links, ${PRODUCT_NAME} links and the browser extension go into the dialler. A link never places a call by itself: you press Call.`}
    >
      <div className="click-to-dial">
        {desktopShell ? (
          <section className="click-to-dial__section" aria-labelledby="click-to-dial-links">
            <h2 id="click-to-dial-links" className="click-to-dial__title">
              Phone links
            </h2>
            <p className="click-to-dial__text">
              Links that start with velmara:dial open in this window with the number in the dialler.
            </p>
          </section>
        ) : (
          <>
            <section className="click-to-dial__section" aria-labelledby="click-to-dial-links">
              <h2 id="click-to-dial-links" className="click-to-dial__title">
                Phone links
              </h2>
              <p className="click-to-dial__text">
                Open the phone links (tel:) of web pages here, with the number ready in the dialler.
              </p>
              <div>
                <Button
                  onClick={() => setHandler(registerTelHandler(navigator, window.location.origin) ? "asked" : "failed")}
                >
                  Use {PRODUCT_NAME} for phone links
                </Button>
              </div>
              {handler === "asked" ? (
                <Notice>Confirm in your browser to open phone links here.</Notice>
              ) : handler === "failed" ? (
                <Notice tone="error">Your browser did not let {PRODUCT_NAME} open phone links.</Notice>
              ) : null}
            </section>
            <section className="click-to-dial__section" aria-labelledby="click-to-dial-extension">
              <h2 id="click-to-dial-extension" className="click-to-dial__title">
                Browser extension
              </h2>
              <label className="click-to-dial__check">
                <input
                  type="checkbox"
                  checked={autoCall}
                  onChange={(event) => {
                    const on = event.target.checked;
                    setAutoCall(on);
                    setAutoCallSaved(writeAutoCall(browserStorage(), userId, on));
                  }}
                />
                <span>Call at once when I choose a number in the extension</span>
              </label>
              <p className="click-to-dial__hint">
                Only for United States and Canada numbers of a line or a mobile phone, and only within a minute of your
                choice. Toll-free, premium and emergency numbers always wait for you to press Call.
              </p>
              {autoCallSaved ? null : <Notice tone="error">This setting could not be saved in this browser.</Notice>}
            </section>
          </>
        )}
      </div>
    </Page>
  );
}
