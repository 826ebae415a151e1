import { useState } from "react";
import { Dialog } from "@/shared/ui/dialog";
import { useShortcutHandler } from "../hooks/shortcut-provider";
import type { OmnibarPage } from "../model/omnibar-search";
import { OmnibarSearch } from "./omnibar-search";
import "./omnibar.css";

// "Open search": contacts, recent numbers and pages. A number chosen here is put into the
// dialler, staged: the user still presses Call.
export function Omnibar({ pages }: { pages: readonly OmnibarPage[] }) {
  const [open, setOpen] = useState(false);
  useShortcutHandler("app.omnibar", () => setOpen(true));
  return (
    <Dialog open={open} title="Search" onClose={() => setOpen(false)}>
      {open ? <OmnibarSearch pages={pages} onDone={() => setOpen(false)} /> : null}
    </Dialog>
  );
}
