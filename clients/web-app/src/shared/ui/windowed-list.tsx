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
import { keepRows, rowWindow } from "./row-window";

// A long list that keeps in the page only the rows near what is in view: each row of the list
// (its <li>) comes from `row`, and the list's height stays that of all its rows, so the scroll
// bar, the keyboard and "Load more" behave as with every row there. Each row tells assistive
// technology its place in the whole list (aria-posinset of aria-setsize), and the row with the
// focus stays in the page with its neighbours however far the list scrolls. Where nothing can be
// measured (no layout), every row is there.

export interface WindowedListProps<T> extends Omit<HTMLAttributes<HTMLUListElement>, "children"> {
  items: readonly T[];
  itemKey(item: T): string;
  row(item: T, index: number): ReactElement<HTMLAttributes<HTMLLIElement>>;
  // A row's height before it has been measured, in CSS pixels.
  rowHeight?: number;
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

export function WindowedList<T>({ items, itemKey, row, rowHeight = 56, style, onFocus, onBlur, ...rest }: WindowedListProps<T>) {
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

  const shown = useMemo(() => {
    if (view === "all") return { start: 0, end: keys.length, before: 0, after: 0, kept: null };
    const all = keys.map((key) => heights.current.get(key) ?? rowHeight);
    const window = rowWindow({
      heights: all,
      viewTop: view.top - EXTRA_VIEWPORTS * view.height,
      viewBottom: view.top + (1 + EXTRA_VIEWPORTS) * view.height,
    });
    const at = focused === null ? -1 : keys.indexOf(focused);
    return at < 0 ? { ...window, kept: null } : keepRows(window, all, at - 1, at + 2);
    // `measured` moves when a row's height became known.
  }, [keys, view, rowHeight, measured, focused]);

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
  const { start, end } = shown;
  const keptStart = shown.kept?.start ?? -1;
  const keptEnd = shown.kept?.end ?? -1;
  const keptGap = shown.kept?.gap ?? 0;
  const rows = useMemo(() => {
    const rowAt = (index: number) =>
      cloneElement(row(items[index] as T, index), {
        key: keys[index],
        "data-row-key": keys[index],
        "aria-setsize": items.length,
        "aria-posinset": index + 1,
      } as HTMLAttributes<HTMLLIElement>);
    // The space between the kept rows and the window; no row's key starts with a NUL.
    const gap = keptGap > 0 ? [<li key={"\u0000gap"} aria-hidden="true" style={{ height: keptGap, padding: 0, border: 0 }} />] : [];
    const out: ReactElement[] = [];
    const run = (from: number, to: number) => {
      for (let index = from; index < to; index += 1) out.push(rowAt(index));
    };
    if (keptStart >= 0 && keptStart < start) {
      run(keptStart, keptEnd);
      out.push(...gap);
    }
    run(start, end);
    if (keptStart >= end) {
      out.push(...gap);
      run(keptStart, keptEnd);
    }
    return out;
  }, [items, keys, row, start, end, keptStart, keptEnd, keptGap]);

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
