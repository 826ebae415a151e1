import { describe, expect, it } from "vitest";
import { keepRuns, rowWindow } from "./row-window";

const even = (n: number, height = 50) => Array.from({ length: n }, () => height);

describe("the rows of a long list kept in the page", () => {
  it.each([
    ["the top of the list", even(5000), 0, 400, { start: 0, end: 8, before: 0, after: 4992 * 50 }],
    ["a span across two rows' boundary", even(5000), 125, 275, { start: 2, end: 6, before: 100, after: 4994 * 50 }],
    ["the end of the list", even(5000), 5000 * 50 - 100, 5000 * 50 + 700, { start: 4998, end: 5000, before: 4998 * 50, after: 0 }],
    ["above the list", even(100), -900, -100, { start: 0, end: 0, before: 0, after: 100 * 50 }],
    ["past the end of the list", even(10), 2000, 2500, { start: 10, end: 10, before: 500, after: 0 }],
    ["rows of measured heights", [40, 80, 30, 90, 50], 100, 170, { start: 1, end: 4, before: 40, after: 50 }],
    ["a list shorter than the view", even(3), 0, 800, { start: 0, end: 3, before: 0, after: 0 }],
    ["an empty list", [], 0, 800, { start: 0, end: 0, before: 0, after: 0 }],
  ])("%s", (_name, heights, viewTop, viewBottom, expected) => {
    expect(rowWindow({ heights, viewTop, viewBottom })).toEqual(expected);
  });
});

describe("rows kept outside the window stay in the page", () => {
  const heights = [40, 80, 30, 90, 50, 60, 70, 20, 10];
  // Rows 4 and 5 in view: 240 px before them, 100 px after.
  const window = { start: 4, end: 6, before: 240, after: 100 };
  const only = { before: 240, after: 100, runs: [{ start: 4, end: 6, gap: 0 }] };
  it.each([
    ["nothing else", [], only],
    ["rows in the window", [{ first: 4, last: 6 }], only],
    ["no rows", [{ first: 3, last: 3 }], only],
    ["rows no longer in the list", [{ first: 9, last: 11 }], only],
    ["rows that meet the window's top", [{ first: 2, last: 4 }], { before: 120, after: 100, runs: [{ start: 2, end: 6, gap: 0 }] }],
    ["rows across the window's bottom", [{ first: 5, last: 8 }], { before: 240, after: 10, runs: [{ start: 4, end: 8, gap: 0 }] }],
    ["rows above the window", [{ first: 0, last: 2 }], { before: 0, after: 100, runs: [{ start: 0, end: 2, gap: 0 }, { start: 4, end: 6, gap: 120 }] }],
    ["rows before the first", [{ first: -1, last: 2 }], { before: 0, after: 100, runs: [{ start: 0, end: 2, gap: 0 }, { start: 4, end: 6, gap: 120 }] }],
    ["rows below the window", [{ first: 7, last: 9 }], { before: 240, after: 0, runs: [{ start: 4, end: 6, gap: 0 }, { start: 7, end: 9, gap: 70 }] }],
    ["rows past the last", [{ first: 7, last: 10 }], { before: 240, after: 0, runs: [{ start: 4, end: 6, gap: 0 }, { start: 7, end: 9, gap: 70 }] }],
    [
      "runs on both sides",
      [{ first: 8, last: 9 }, { first: 0, last: 1 }],
      { before: 0, after: 0, runs: [{ start: 0, end: 1, gap: 0 }, { start: 4, end: 6, gap: 200 }, { start: 8, end: 9, gap: 90 }] },
    ],
    ["two runs that overlap", [{ first: 0, last: 2 }, { first: 1, last: 3 }], { before: 0, after: 100, runs: [{ start: 0, end: 3, gap: 0 }, { start: 4, end: 6, gap: 90 }] }],
    ["an empty window and a run", [{ first: 1, last: 2 }], { before: 40, after: 330, runs: [{ start: 1, end: 2, gap: 0 }] }, { start: 9, end: 9, before: 450, after: 0 }],
  ])("%s", (_name, kept, expected, at = window) => {
    expect(keepRuns(at, heights, kept)).toEqual(expected);
  });
});
