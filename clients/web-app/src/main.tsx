import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "@/app/app";
import { createAppServices } from "@/app/services";
import { startApplication } from "@/app/startup";
import { startTelephony } from "@/app/telephony";
import { browserStorage } from "@/shared/session/session-store";
import "@/shared/theme/theme.css";

const { desktopShell, dialIntents } = startApplication();
const services = createAppServices({ desktopShell, dialIntents });
startTelephony({ runtime: services.telephony, session: services.session, desktopShell, win: window, storage: browserStorage() });

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App services={services} />
    </StrictMode>,
  );
}
