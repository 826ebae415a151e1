import { Construction, Info, Lock } from "lucide-react";
import { Link } from "react-router";
import { useAccess } from "@/shared/access/use-access";
import { EmptyState, Page } from "@/shared/ui/page";
import { administersSomething, placeholderWords } from "../model/placeholders";
import type { NavGroup } from "../model/registry";
import { noAccessText } from "../model/visibility";

export function NoAccessScreen({ gate }: { gate: string | undefined }) {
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

// An area that does not exist yet.
export function ComingSoonScreen({ title, area }: { title: string; area: NavGroup }) {
  const { permissions } = useAccess();
  const administers = administersSomething(permissions);
  const words = placeholderWords(title, area, administers);
  const icon = area === "admin" && !administers ? <Info /> : <Construction />;
  return (
    <Page title={title}>
      <EmptyState icon={icon} title={words.title}>
        <p>{words.text}</p>
      </EmptyState>
    </Page>
  );
}
