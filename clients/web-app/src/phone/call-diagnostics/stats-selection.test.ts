import { describe, expect, it } from "vitest";
import { selectStats } from "./stats-selection";

describe("the statistics a sample keeps", () => {
  const stats = new Map<string, Record<string, unknown>>([
    ["IT01", { id: "IT01", type: "inbound-rtp", kind: "audio", timestamp: 1, packetsReceived: 10, jitter: 0.002, codecId: "C1", trackIdentifier: "secret-track", mid: "0" }],
    ["OT01", { id: "OT01", type: "outbound-rtp", kind: "audio", packetsSent: 12, bytesSent: 900, targetBitrate: 32_000, mediaSourceId: "S1" }],
    ["OV01", { id: "OV01", type: "outbound-rtp", kind: "video", packetsSent: 4 }],
    ["RI01", { id: "RI01", type: "remote-inbound-rtp", kind: "audio", roundTripTime: 0.01, fractionLost: 0 }],
    ["CP01", { id: "CP01", type: "candidate-pair", state: "succeeded", nominated: true, currentRoundTripTime: 0.001, localCandidateId: "L1" }],
    ["T01", { id: "T01", type: "transport", dtlsState: "connected", iceState: "connected", selectedCandidatePairId: "CP01", tlsVersion: "FEFD" }],
    ["S1", { id: "S1", type: "media-source", kind: "audio", audioLevel: 0.3, totalAudioEnergy: 1.5, totalSamplesDuration: 2 }],
    ["C1", { id: "C1", type: "codec", mimeType: "audio/opus", clockRate: 48_000, channels: 2, sdpFmtpLine: "minptime=10;useinbandfec=1", payloadType: 111 }],
    ["L1", { id: "L1", type: "local-candidate", address: "127.0.0.1" }],
    ["P1", { id: "P1", type: "peer-connection", dataChannelsOpened: 0 }],
  ]);

  it("keeps the audio path's reports with the listed fields only", () => {
    const { reports } = selectStats(stats);
    expect(reports).toEqual([
      { id: "IT01", type: "inbound-rtp", kind: "audio", timestamp: 1, packetsReceived: 10, jitter: 0.002, codecId: "C1" },
      { id: "OT01", type: "outbound-rtp", kind: "audio", packetsSent: 12, bytesSent: 900, targetBitrate: 32_000 },
      { id: "RI01", type: "remote-inbound-rtp", kind: "audio", roundTripTime: 0.01, fractionLost: 0 },
      { id: "CP01", type: "candidate-pair", state: "succeeded", nominated: true, currentRoundTripTime: 0.001 },
      { id: "T01", type: "transport", dtlsState: "connected", iceState: "connected", selectedCandidatePairId: "CP01" },
      { id: "S1", type: "media-source", kind: "audio", audioLevel: 0.3, totalAudioEnergy: 1.5, totalSamplesDuration: 2 },
    ]);
  });

  it("keeps codec reports apart, by id", () => {
    expect(selectStats(stats).codecs).toEqual({
      C1: { id: "C1", type: "codec", mimeType: "audio/opus", clockRate: 48_000, channels: 2, sdpFmtpLine: "minptime=10;useinbandfec=1" },
    });
  });
});
