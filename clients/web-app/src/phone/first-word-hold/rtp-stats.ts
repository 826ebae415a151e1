// What the first-word watchers read of a peer connection's statistics.

type StatsEntry = Record<string, unknown> & { type?: string };

function entries(report: RTCStatsReport | Iterable<[string, StatsEntry]> | Map<string, StatsEntry>): StatsEntry[] {
  const out: StatsEntry[] = [];
  (report as Map<string, StatsEntry>).forEach((value) => out.push(value));
  return out;
}

function isAudio(entry: StatsEntry): boolean {
  const kind = entry.kind ?? entry.mediaType;
  return kind === undefined || kind === "audio";
}

function sum(report: RTCStatsReport, type: string, field: string): number {
  let total = 0;
  for (const entry of entries(report)) {
    if (entry.type !== type || !isAudio(entry)) continue;
    const value = entry[field];
    if (typeof value === "number" && Number.isFinite(value)) total += value;
  }
  return total;
}

// Packets received by the inbound audio RTP streams.
export function audioPacketsReceived(report: RTCStatsReport): number {
  return sum(report, "inbound-rtp", "packetsReceived");
}

// Packets sent by the outbound audio RTP streams.
export function audioPacketsSent(report: RTCStatsReport): number {
  return sum(report, "outbound-rtp", "packetsSent");
}

// The media transport is up: the connection says connected, or a transport shows DTLS connected
// with a selected candidate pair.
export function transportConnected(connectionState: string | undefined, report: RTCStatsReport): boolean {
  if (connectionState === "connected") return true;
  return entries(report).some(
    (entry) => entry.type === "transport" && entry.dtlsState === "connected" && typeof entry.selectedCandidatePairId === "string" && entry.selectedCandidatePairId !== "",
  );
}
