import "@/shared/api/no-eval-checks";
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "@/app/app";
import { createAppServices } from "@/app/services";
import { startApplication } from "@/app/startup";
import { loadLaterCode } from "@/app/later-code";
import { startTelephony } from "@/app/telephony";
import { browserStorage } from "@/shared/session/session-store";
import { setPageSettings } from "@/shared/storage/kept-settings";
import "@/shared/theme/theme.css";

const { desktopShell, deepLinks } = startApplication();
const services = createAppServices({ desktopShell });
// Every part of the page writes its settings through the kept settings.
setPageSettings(services.settings);
// The session and the settings on disk come first: nothing may use a session that an unfinished
// write left behind, nor start without the settings a full disk kept out of local storage.
const sessionRead = Promise.all([services.session.restore(), services.settingsRead]);
// The shell hears the deep-link subscription and the launch-link query first; a host that never
// answers them holds the telephony back for two seconds at most.
void Promise.all([sessionRead, Promise.race([deepLinks, new Promise((resolve) => setTimeout(resolve, 2_000))])]).then(() =>
  startTelephony({
    runtime: services.telephony,
    session: services.session,
    desktopShell,
    win: window,
    storage: browserStorage(),
    // Fetched with the first call that rings: the start-up's code stays as small as it was.
    lookUpCaller: (remote) =>
      import("@/shared/contacts/contact-match").then(({ fetchContactMatch }) =>
        fetchContactMatch(services.queryClient, services.http, services.session.getState().session?.user.tenantId ?? "", remote),
      ),
  }),
);

loadLaterCode(services.lineAnswered);

const root = document.getElementById("root");
if (root) {
  void sessionRead.then(() =>
    createRoot(root).render(
      <StrictMode>
        <App services={services} />
      </StrictMode>,
    ),
  );
}
