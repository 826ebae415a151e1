import type { LucideIcon } from "lucide-react";
import { useEffect, useSyncExternalStore } from "react";
import { useLineAnswered } from "@/shared/start-order/line-answered";

// The navigation's icons come once the line has answered: every entry's label shows at once, each
// icon's place is kept, and the icons fill it a moment later (they are a quarter of the start's
// library code otherwise).
let icons: Record<string, LucideIcon> | null = null;
let loading: Promise<void> | null = null;
const listeners = new Set<() => void>();

function loadIcons(): void {
  loading ??= import("./nav-icons").then(
    (loaded) => {
      icons = loaded.NAV_ICONS;
      for (const listener of [...listeners]) listener();
    },
    (error: unknown) => {
      loading = null;
      console.warn("[navigation] the icons could not be loaded yet", error);
    },
  );
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function NavIcon({ id, className }: { id: string; className?: string }) {
  const answered = useLineAnswered();
  const loaded = useSyncExternalStore(subscribe, () => icons);
  useEffect(() => {
    if (answered) loadIcons();
  }, [answered]);
  const Icon = loaded?.[id];
  if (Icon) return <Icon className={className} aria-hidden="true" />;
  return loaded ? null : <span className={className} aria-hidden="true" />;
}
