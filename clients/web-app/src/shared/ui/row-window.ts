// Which rows of a long list to keep in the page: those that meet the span from `viewTop` to
// `viewBottom` (in pixels from the top of the list), and the space the rows before and after
// them take.

export interface ListWindow {
  start: number;
  end: number;
  before: number;
  after: number;
}

export function rowWindow({ heights, viewTop, viewBottom }: { heights: readonly number[]; viewTop: number; viewBottom: number }): ListWindow {
  let start = 0;
  let before = 0;
  while (start < heights.length && before + (heights[start] as number) <= viewTop) {
    before += heights[start] as number;
    start += 1;
  }
  let end = start;
  let bottom = before;
  while (end < heights.length && bottom < viewBottom) {
    bottom += heights[end] as number;
    end += 1;
  }
  let after = 0;
  for (let i = end; i < heights.length; i += 1) after += heights[i] as number;
  return { start, end, before, after };
}

// A window that also keeps a run of rows outside it, from `first` to before `last` (the row with
// the keyboard focus and its neighbours, which must stay in the page while the list scrolls away
// from them, so that Tab and Shift+Tab go on from there): a run that meets the window joins it;
// else `kept` is the run and `gap` the space between it and the window. `before` and `after`
// stay the space at the list's ends.
export interface ListWindowWithRows extends ListWindow {
  kept: { start: number; end: number; gap: number } | null;
}

export function keepRows(window: ListWindow, heights: readonly number[], first: number, last: number): ListWindowWithRows {
  const sum = (from: number, to: number) => {
    let total = 0;
    for (let i = from; i < to; i += 1) total += heights[i] as number;
    return total;
  };
  const from = Math.max(0, first);
  const to = Math.min(heights.length, last);
  if (from >= to) return { ...window, kept: null };
  if (to >= window.start && from <= window.end) {
    const start = Math.min(window.start, from);
    const end = Math.max(window.end, to);
    return { start, end, before: window.before - sum(start, window.start), after: window.after - sum(window.end, end), kept: null };
  }
  if (to < window.start) {
    const gap = sum(to, window.start);
    return { ...window, before: window.before - gap - sum(from, to), kept: { start: from, end: to, gap } };
  }
  const gap = sum(window.end, from);
  return { ...window, after: window.after - gap - sum(from, to), kept: { start: from, end: to, gap } };
}
