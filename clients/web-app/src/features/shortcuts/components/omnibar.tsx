import { useEffect, useState } from "react";
import { useLineAnswered } from "@/shared/start-order/line-answered";
import { Dialog } from "@/shared/ui/dialog";
import { lazyPart } from "@/shared/ui/lazy-part";
import { useShortcutHandler } from "../hooks/shortcut-context";
import type { OmnibarPage } from "../model/omnibar-search";
import "./omnibar.css";

// The search's code comes when it is first opened.
const OmnibarSearch = lazyPart(() => import("./omnibar-search").then((m) => m.OmnibarSearch));

// "Open search": contacts, recent numbers and pages. A number chosen here is put into the
// dialler, staged: the user still presses Call.
export function Omnibar({ pages }: { pages: readonly OmnibarPage[] }) {
  const [open, setOpen] = useState(false);
  // Fetched ahead once the line has answered, so that it opens at once.
  const lineAnswered = useLineAnswered();
  useEffect(() => {
    if (lineAnswered) OmnibarSearch.preload().catch(() => undefined);
  }, [lineAnswered]);
  useShortcutHandler("app.omnibar", () => setOpen(true));
  return (
    <Dialog open={open} title="Search" onClose={() => setOpen(false)}>
      {open ? <OmnibarSearch pages={pages} onDone={() => setOpen(false)} /> : null}
    </Dialog>
  );
}
