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

// A window that also keeps runs of rows outside it, each from `first` to before `last` (the row
// with the keyboard focus and its neighbours, which must stay in the page while the list scrolls
// away from them so that Tab and Shift+Tab go on from there; a row playing audio). The rows in
// the page are then `runs`, in order, each after `gap` pixels of rows left out since the run
// before it; runs that meet or overlap join. `before` and `after` stay the space at the list's ends.
export interface RowRuns {
  before: number;
  after: number;
  runs: Array<{ start: number; end: number; gap: number }>;
}

export function keepRuns(window: ListWindow, heights: readonly number[], kept: ReadonlyArray<{ first: number; last: number }>): RowRuns {
  const sum = (from: number, to: number) => {
    let total = 0;
    for (let i = from; i < to; i += 1) total += heights[i] as number;
    return total;
  };
  const spans = [{ start: window.start, end: window.end }, ...kept.map(({ first, last }) => ({ start: Math.max(0, first), end: Math.min(heights.length, last) }))]
    .filter((span) => span.start < span.end)
    .sort((a, b) => a.start - b.start);
  const joined: Array<{ start: number; end: number }> = [];
  for (const span of spans) {
    const last = joined[joined.length - 1];
    if (last && span.start <= last.end) last.end = Math.max(last.end, span.end);
    else joined.push({ ...span });
  }
  const first = joined[0];
  const final = joined[joined.length - 1];
  if (!first || !final) return { before: window.before, after: window.after, runs: [] };
  return {
    before: sum(0, first.start),
    after: sum(final.end, heights.length),
    runs: joined.map((span, index) => ({ ...span, gap: index === 0 ? 0 : sum((joined[index - 1] as { end: number }).end, span.start) })),
  };
}
