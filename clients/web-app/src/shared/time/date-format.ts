// One Intl.DateTimeFormat per locale and set of options, kept for reuse. Each one holds the
// engine's own formatter (tens of kB outside the JavaScript heap): made afresh for every row of
// every render, they left the page's process megabytes larger at every call.

const MAX_KEPT = 32;
const kept = new Map<string, Intl.DateTimeFormat>();

export function dateFormat(locale: string | undefined, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  // A formatter keeps the time zone it was made in: the offset in the key gives a new one when the
  // computer's zone changes (travel, daylight saving).
  const zone = options.timeZone ?? new Date().getTimezoneOffset();
  const key = `${locale ?? ""}|${zone}|${JSON.stringify(options)}`;
  let format = kept.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, options);
    // A handful of option sets are in use; the bound only guards against an unforeseen caller.
    if (kept.size >= MAX_KEPT) kept.delete(kept.keys().next().value as string);
    kept.set(key, format);
  }
  return format;
}
