// The container of a call's audio recordings: the first the browser records of these (Chromium
// 102 in the desktop program gives WebM, newer Chromium MP4), else the browser's own choice.

export const PREFERRED_CONTAINERS = ["audio/mp4", "audio/webm;codecs=opus", "audio/webm", "audio/ogg;codecs=opus"] as const;

export type SegmentDirection = "outgoing" | "incoming";

export function chooseContainer(isTypeSupported: ((type: string) => boolean) | undefined): string | null {
  if (!isTypeSupported) return null;
  return PREFERRED_CONTAINERS.find((type) => {
    try {
      return isTypeSupported(type);
    } catch {
      return false;
    }
  }) ?? null;
}

export function recordingExtension(mimeType: string): string {
  const type = mimeType.toLowerCase();
  if (type.includes("mp4")) return "m4a";
  if (type.includes("ogg")) return "ogg";
  return "webm";
}

// The direction, "-", the segment's number among all of the call's segments, and the extension.
export function segmentFileName(direction: SegmentDirection, number: number, mimeType: string): string {
  return `${direction}-${number}.${recordingExtension(mimeType)}`;
}
