import {
  type CSSProperties,
  type FocusEvent,
  type HTMLAttributes,
  type ReactElement,
  cloneElement,
  useCallback,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
} from "react";
import { keepRuns, rowWindow } from "./row-window";

// A long list that keeps in the page only the rows near what is in view: each row of the list
// (its <li>) comes from `row`, and the list's height stays that of all its rows, so the scroll
// bar, the keyboard and "Load more" behave as with every row there. Each row tells assistive
// technology its place in the whole list (aria-posinset of aria-setsize), and the row with the
// focus stays in the page with its neighbours however far the list scrolls, as do the rows named
// in `keep` (one playing audio, say). Where nothing can be measured (no layout), every row is there.

export interface WindowedListProps<T> extends Omit<HTMLAttributes<HTMLUListElement>, "children"> {
  items: readonly T[];
  itemKey(item: T): string;
  row(item: T, index: number): ReactElement<HTMLAttributes<HTMLLIElement>>;
  // A row's height before it has been measured, in CSS pixels.
  rowHeight?: number;
  // Keys of rows that stay in the page wherever the list scrolls.
  keep?: readonly string[];
}

// Rows kept beyond the view on either side: a viewport's worth, so that paging by keyboard,
// Tab from row to row and a quick flick never meet a gap.
const EXTRA_VIEWPORTS = 1;

function scrollParent(element: HTMLElement): HTMLElement | null {
  for (let node = element.parentElement; node; node = node.parentElement) {
    const overflow = getComputedStyle(node).overflowY;
    if (overflow === "auto" || overflow === "scroll") return node;
  }
  return null;
}

function rowKeyOf(list: HTMLElement, node: EventTarget | null): string | null {
  if (!(node instanceof Element) || !list.contains(node)) return null;
  const row = node.closest<HTMLElement>("[data-row-key]");
  return row && row.parentElement === list ? (row.dataset.rowKey ?? null) : null;
}

const KEEP_NONE: readonly string[] = [];

export function WindowedList<T>({ items, itemKey, row, rowHeight = 56, keep = KEEP_NONE, style, onFocus, onBlur, ...rest }: WindowedListProps<T>) {
  const list = useRef<HTMLUListElement>(null);
  const heights = useRef(new Map<string, number>());
  const keys = useMemo(() => items.map(itemKey), [items, itemKey]);
  // The span in view, from the list's top; "all" where nothing is laid out to measure.
  const [view, setView] = useState<{ top: number; height: number } | "all">(() => ({ top: 0, height: window.innerHeight || 800 }));
  const [measured, setMeasured] = useState(0);
  const [focused, setFocused] = useState<string | null>(null);

  // Where the list stands in its scrolling area, as that scrolls or changes size.
  useLayoutEffect(() => {
    const element = list.current;
    if (!element) return;
    const scroller = scrollParent(element);
    let frame = 0;
    const update = () => {
      frame = 0;
      const first = element.firstElementChild as HTMLElement | null;
      if (first && first.offsetHeight === 0 && element.offsetHeight === 0) {
        setView("all");
        return;
      }
      const box = element.getBoundingClientRect();
      const viewport = scroller ? scroller.getBoundingClientRect() : { top: 0, height: window.innerHeight };
      if (viewport.height <= 0) return;
      const next = { top: viewport.top - box.top, height: viewport.height };
      setView((last) => (last !== "all" && last.top === next.top && last.height === next.height ? last : next));
    };
    const schedule = () => {
      if (!frame) frame = requestAnimationFrame(update);
    };
    update();
    const target: HTMLElement | Window = scroller ?? window;
    target.addEventListener("scroll", schedule, { passive: true });
    window.addEventListener("resize", schedule);
    const resized = typeof ResizeObserver === "function" ? new ResizeObserver(schedule) : null;
    resized?.observe(element);
    if (scroller) resized?.observe(scroller);
    return () => {
      cancelAnimationFrame(frame);
      target.removeEventListener("scroll", schedule);
      window.removeEventListener("resize", schedule);
      resized?.disconnect();
    };
  }, []);

  const keepKey = keep.join("\u0000");
  const shown = useMemo(() => {
    if (view === "all") return { before: 0, after: 0, runs: [{ start: 0, end: keys.length, gap: 0 }] };
    const all = keys.map((key) => heights.current.get(key) ?? rowHeight);
    const window = rowWindow({
      heights: all,
      viewTop: view.top - EXTRA_VIEWPORTS * view.height,
      viewBottom: view.top + (1 + EXTRA_VIEWPORTS) * view.height,
    });
    const kept = [];
    const at = focused === null ? -1 : keys.indexOf(focused);
    if (at >= 0) kept.push({ first: at - 1, last: at + 2 });
    for (const key of keepKey ? keepKey.split("\u0000") : []) {
      const index = keys.indexOf(key);
      if (index >= 0) kept.push({ first: index, last: index + 1 });
    }
    return keepRuns(window, all, kept);
    // `measured` moves when a row's height became known.
  }, [keys, view, rowHeight, measured, focused, keepKey]);

  // The rows shown tell their real heights, for the spacing of those not shown.
  const measure = useCallback(() => {
    const element = list.current;
    if (!element) return;
    let changed = false;
    for (const child of Array.from(element.children) as HTMLElement[]) {
      const key = child.dataset.rowKey;
      if (key === undefined || child.offsetHeight === 0) continue;
      if (heights.current.get(key) !== child.offsetHeight) {
        heights.current.set(key, child.offsetHeight);
        changed = true;
      }
    }
    if (changed) setMeasured((n) => n + 1);
  }, []);
  useLayoutEffect(measure);

  // The same row elements while the window stays put, so that scrolling within it renders nothing.
  const runs = shown.runs.map((run) => `${run.start}-${run.end}-${run.gap}`).join(" ");
  const rows = useMemo(() => {
    const out: ReactElement[] = [];
    for (const run of runs ? runs.split(" ") : []) {
      const [start, end, gap] = run.split("-").map(Number) as [number, number, number];
      // The space of the rows left out before this run; no row's key starts with a NUL.
      if (gap > 0) out.push(<li key={`\u0000gap${start}`} aria-hidden="true" style={{ height: gap, padding: 0, border: 0 }} />);
      for (let index = start; index < end; index += 1)
        out.push(
          cloneElement(row(items[index] as T, index), {
            key: keys[index],
            "data-row-key": keys[index],
            "aria-setsize": items.length,
            "aria-posinset": index + 1,
          } as HTMLAttributes<HTMLLIElement>),
        );
    }
    return out;
  }, [items, keys, row, runs]);

  const tookFocus = (event: FocusEvent<HTMLUListElement>) => {
    if (list.current) setFocused(rowKeyOf(list.current, event.target));
    onFocus?.(event);
  };
  const lostFocus = (event: FocusEvent<HTMLUListElement>) => {
    if (list.current && !list.current.contains(event.relatedTarget as Node | null)) setFocused(null);
    onBlur?.(event);
  };
  const spacing: CSSProperties = { ...style, paddingTop: shown.before || undefined, paddingBottom: shown.after || undefined };
  return (
    <ul ref={list} style={spacing} onFocus={tookFocus} onBlur={lostFocus} {...rest}>
      {rows}
    </ul>
  );
}
