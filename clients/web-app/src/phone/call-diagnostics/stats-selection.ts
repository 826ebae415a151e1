// Which statistics of the peer connection a diagnostics sample keeps: the audio path's RTP,
// candidate-pair, transport and media-source reports with a fixed set of fields, and the codec
// reports apart, by id.

const KEPT_TYPES: ReadonlySet<string> = new Set([
  "inbound-rtp",
  "outbound-rtp",
  "remote-inbound-rtp",
  "candidate-pair",
  "transport",
  "media-source",
]);

export const KEPT_FIELDS = [
  "id",
  "type",
  "timestamp",
  "kind",
  "mediaType",
  "ssrc",
  "codecId",
  "packetsLost",
  "packetsReceived",
  "jitter",
  "concealedSamples",
  "totalSamplesReceived",
  "audioLevel",
  "packetsSent",
  "bytesSent",
  "bytesReceived",
  "selectedCandidatePairId",
  "transportId",
  "iceState",
  "dtlsState",
  "totalAudioEnergy",
  "totalSamplesDuration",
  "targetBitrate",
  "roundTripTime",
  "fractionLost",
  "currentRoundTripTime",
  "state",
  "nominated",
  "selected",
  "mimeType",
  "clockRate",
  "channels",
  "sdpFmtpLine",
] as const;

export type KeptReport = Partial<Record<(typeof KEPT_FIELDS)[number], unknown>>;

export interface SelectedStats {
  reports: KeptReport[];
  codecs: Record<string, KeptReport>;
}

function kept(report: Record<string, unknown>): KeptReport {
  const out: KeptReport = {};
  for (const field of KEPT_FIELDS) if (report[field] !== undefined) out[field] = report[field];
  return out;
}

export function selectStats(stats: Pick<RTCStatsReport, "forEach">): SelectedStats {
  const reports: KeptReport[] = [];
  const codecs: Record<string, KeptReport> = {};
  stats.forEach((value: Record<string, unknown>) => {
    const type = value.type;
    if (type === "codec" && typeof value.id === "string") {
      codecs[value.id] = kept(value);
      return;
    }
    const kind = value.kind;
    if (typeof type === "string" && KEPT_TYPES.has(type) && (kind === undefined || kind === "audio")) reports.push(kept(value));
  });
  return { reports, codecs };
}
