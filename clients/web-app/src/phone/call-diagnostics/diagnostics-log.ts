// The events, statistics samples and errors of one call's diagnostics, within their budget: every
// entry counts the UTF-8 length of its JSON text plus one byte, 1 MiB − 64 KiB for all of them,
// and at most 5,000 events. What does not fit is counted as dropped.

export const METADATA_BUDGET_BYTES = 1024 * 1024 - 64 * 1024;
export const MAX_EVENTS = 5_000;
// What the manifest and the statistics file may take together, with room to spare for the
// statistics file's own keys.
export const METADATA_FILES_BYTES = 1024 * 1024;
export const STATS_SLACK_BYTES = 256;

export interface DiagnosticsEvent {
  at: string;
  name: string;
  detail?: unknown;
}

interface Entry<T> {
  value: T;
  size: number;
}

export interface DiagnosticsStats {
  samples: unknown[];
  events: DiagnosticsEvent[];
  droppedEvents: number;
  droppedSamples: number;
  droppedErrors: number;
}

const encoder = new TextEncoder();

export function entrySize(value: unknown): number {
  return encoder.encode(JSON.stringify(value)).length + 1;
}

export class DiagnosticsLog {
  private readonly events: Array<Entry<DiagnosticsEvent>> = [];
  private readonly samples: Array<Entry<unknown>> = [];
  private readonly errors: Array<Entry<string>> = [];
  private used = 0;
  private droppedEvents = 0;
  private droppedSamples = 0;
  private droppedErrors = 0;

  constructor(private readonly budget = METADATA_BUDGET_BYTES) {}

  get bytesUsed(): number {
    return this.used;
  }

  addEvent(event: DiagnosticsEvent): boolean {
    if (this.events.length >= MAX_EVENTS || !this.fits(event)) {
      this.droppedEvents += 1;
      return false;
    }
    this.events.push(this.entry(event));
    return true;
  }

  addSample(sample: unknown): boolean {
    if (!this.fits(sample)) {
      this.droppedSamples += 1;
      return false;
    }
    this.samples.push(this.entry(sample));
    return true;
  }

  addError(text: string): boolean {
    if (this.events.length >= MAX_EVENTS || !this.fits(text)) {
      this.droppedErrors += 1;
      return false;
    }
    this.errors.push(this.entry(text));
    return true;
  }

  errorTexts(): string[] {
    return this.errors.map((entry) => entry.value);
  }

  // Makes the samples and events fit `room` bytes: the newest samples go first, then, when no
  // sample is left, the newest events.
  trimTo(room: number): void {
    let size = this.statsBytes();
    while (size > room && this.samples.length > 0) {
      size -= this.samples.pop()!.size;
      this.droppedSamples += 1;
    }
    while (size > room && this.events.length > 0) {
      size -= this.events.pop()!.size;
      this.droppedEvents += 1;
    }
  }

  stats(): DiagnosticsStats {
    return {
      samples: this.samples.map((entry) => entry.value),
      events: this.events.map((entry) => entry.value),
      droppedEvents: this.droppedEvents,
      droppedSamples: this.droppedSamples,
      droppedErrors: this.droppedErrors,
    };
  }

  private statsBytes(): number {
    return [...this.samples, ...this.events].reduce((sum, entry) => sum + entry.size, 0);
  }

  private fits(value: unknown): boolean {
    return this.used + entrySize(value) <= this.budget;
  }

  private entry<T>(value: T): Entry<T> {
    const size = entrySize(value);
    this.used += size;
    return { value, size };
  }
}
