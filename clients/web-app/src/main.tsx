import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "@/app/app";
import { createAppServices } from "@/app/services";
import { startApplication } from "@/app/startup";
import "@/shared/theme/theme.css";

const { desktopShell, dialIntents } = startApplication();
const services = createAppServices({ desktopShell, dialIntents });

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App services={services} />
    </StrictMode>,
  );
}
