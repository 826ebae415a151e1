import { describe, expect, it } from "vitest";
import { keepRows, rowWindow } from "./row-window";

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

describe("the row with the focus and its neighbours stay in the page", () => {
  const heights = [40, 80, 30, 90, 50, 60, 70, 20, 10];
  // Rows 4 and 5 in view: 240 px before them, 100 px after.
  const window = { start: 4, end: 6, before: 240, after: 100 };
  it.each([
    ["rows in the window", 4, 6, { ...window, kept: null }],
    ["no rows", 3, 3, { ...window, kept: null }],
    ["rows no longer in the list", 9, 11, { ...window, kept: null }],
    ["rows that meet the window's top", 2, 4, { start: 2, end: 6, before: 120, after: 100, kept: null }],
    ["rows across the window's bottom", 5, 8, { start: 4, end: 8, before: 240, after: 10, kept: null }],
    ["rows above the window", 0, 2, { start: 4, end: 6, before: 0, after: 100, kept: { start: 0, end: 2, gap: 120 } }],
    ["rows before the first", -1, 2, { start: 4, end: 6, before: 0, after: 100, kept: { start: 0, end: 2, gap: 120 } }],
    ["rows below the window", 7, 9, { start: 4, end: 6, before: 240, after: 0, kept: { start: 7, end: 9, gap: 70 } }],
    ["rows past the last", 7, 10, { start: 4, end: 6, before: 240, after: 0, kept: { start: 7, end: 9, gap: 70 } }],
  ])("%s", (_name, first, last, expected) => {
    expect(keepRows(window, heights, first, last)).toEqual(expected);
  });
});
