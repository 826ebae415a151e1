import { Construction, Lock } from "lucide-react";
import { Link } from "react-router";
import { EmptyState, Page } from "@/shared/ui/page";
import { noAccessText } from "../model/visibility";

export function NoAccessPage({ gate }: { gate: string | undefined }) {
  return (
    <Page title="You don't have access">
      <EmptyState icon={<Lock />} title="You don't have access">
        <p>{noAccessText(gate)}</p>
        <p>
          <Link to="/phone">Back to Phone</Link>
        </p>
      </EmptyState>
    </Page>
  );
}

export const WORKSPACE_COMING_SOON = "Workspace tools for this area will appear here.";
export const ADMIN_COMING_SOON = "Admin controls for this area will appear here.";

// An area that does not exist yet.
export function ComingSoonPage({ title, area }: { title: string; area: "workspace" | "admin" }) {
  return (
    <Page title={title}>
      <EmptyState icon={<Construction />} title="Coming soon">
        <p>{area === "admin" ? ADMIN_COMING_SOON : WORKSPACE_COMING_SOON}</p>
      </EmptyState>
    </Page>
  );
}
