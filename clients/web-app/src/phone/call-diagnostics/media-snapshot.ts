// A picture of a call's audio path for diagnostics: every audio track between the microphone and
// what the call sends, the first-word hold's state, the shared audio context, and the peer
// connection's transceivers and senders.

import type { ContextDiagnostics } from "../first-word-hold/first-word-audio";
import type { GateDiagnostics } from "../first-word-hold/first-word-gate";

export interface TrackInfo {
  id: string;
  label: string;
  readyState: string;
  enabled: boolean;
  muted: boolean;
}

export interface MediaSources {
  peerConnection: RTCPeerConnection | null;
  rawMicrophone: MediaStream | null;
  firstWordStream: MediaStream | null;
  chosenStream: MediaStream | null;
  firstWord: GateDiagnostics | null;
  context: ContextDiagnostics;
}

export interface MediaSnapshot {
  tracks: { rawMic: TrackInfo[]; gateDestination: TrackInfo[]; chosenStream: TrackInfo[]; sender: TrackInfo[] };
  firstWord: GateDiagnostics | null;
  context: ContextDiagnostics;
  transceivers: Array<{ direction: string; currentDirection: string | null; senderTrackId: string | null; encodings: Array<{ active: boolean }> }>;
  senders: Array<{ trackId: string | null; encodings: Array<{ active: boolean }> | null }>;
}

export function trackInfo(track: MediaStreamTrack): TrackInfo {
  return { id: track.id, label: track.label, readyState: track.readyState, enabled: track.enabled, muted: track.muted };
}

function streamTracks(stream: MediaStream | null): MediaStreamTrack[] {
  return stream ? stream.getAudioTracks() : [];
}

function encodingsOf(sender: RTCRtpSender): Array<{ active: boolean }> | null {
  try {
    const encodings = sender.getParameters().encodings;
    return encodings ? encodings.map((encoding) => ({ active: encoding.active !== false })) : null;
  } catch {
    return null;
  }
}

function audioSenders(pc: RTCPeerConnection | null): RTCRtpSender[] {
  return pc ? pc.getSenders().filter((sender) => !sender.track || sender.track.kind === "audio") : [];
}

// The tracks of a snapshot, to watch for ended, mute and unmute.
export function snapshotTracks(sources: MediaSources): MediaStreamTrack[] {
  const senderTracks = audioSenders(sources.peerConnection)
    .map((sender) => sender.track)
    .filter((track): track is MediaStreamTrack => track !== null);
  return [...streamTracks(sources.rawMicrophone), ...streamTracks(sources.firstWordStream), ...streamTracks(sources.chosenStream), ...senderTracks];
}

export function mediaSnapshot(sources: MediaSources): MediaSnapshot {
  const pc = sources.peerConnection;
  const senders = audioSenders(pc);
  return {
    tracks: {
      rawMic: streamTracks(sources.rawMicrophone).map(trackInfo),
      gateDestination: streamTracks(sources.firstWordStream).map(trackInfo),
      chosenStream: streamTracks(sources.chosenStream).map(trackInfo),
      sender: senders.flatMap((sender) => (sender.track ? [trackInfo(sender.track)] : [])),
    },
    firstWord: sources.firstWord,
    context: sources.context,
    transceivers: pc
      ? pc.getTransceivers().map((transceiver) => ({
          direction: transceiver.direction,
          currentDirection: transceiver.currentDirection ?? null,
          senderTrackId: transceiver.sender.track?.id ?? null,
          encodings: encodingsOf(transceiver.sender) ?? [],
        }))
      : [],
    senders: pc ? pc.getSenders().map((sender) => ({ trackId: sender.track?.id ?? null, encodings: encodingsOf(sender) })) : [],
  };
}

// What counts as a change of the media state: tracks, transceivers, senders and whether the
// context exists and runs (its clock and the hold's counters move all the time).
export function mediaStateKey(snapshot: MediaSnapshot): string {
  return JSON.stringify({
    tracks: snapshot.tracks,
    transceivers: snapshot.transceivers,
    senders: snapshot.senders,
    context: { exists: snapshot.context.exists, state: snapshot.context.state },
  });
}
