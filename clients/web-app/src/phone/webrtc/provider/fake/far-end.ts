// The far end of a fake provider call: a second RTCPeerConnection in the same page that sends a
// tone and listens to what arrives, so a call through the fake SDK carries real WebRTC media.

export interface Hearing {
  dominantHz: number;
  levelDb: number;
}

export const FAR_END_TONE_HZ = 440;

// What the far end heard over time: its strongest pitch every 20 ms while it was loud enough.
export interface HeardMoment extends Hearing {
  at: number;
}

const LISTEN_EVERY_MS = 20;
const HEARD_FLOOR_DB = -65;

export class FarEnd {
  readonly near: RTCPeerConnection;
  private readonly far: RTCPeerConnection;
  private readonly context: AudioContext;
  private readonly oscillator: OscillatorNode;
  private readonly toneTrack: MediaStreamTrack;
  private analyser: AnalyserNode | null = null;
  private closed = false;
  private listening: ReturnType<typeof setInterval> | null = null;
  private startTone: (() => void) | null = null;
  readonly heard: HeardMoment[] = [];

  constructor() {
    this.near = new RTCPeerConnection({ iceServers: [] });
    this.far = new RTCPeerConnection({ iceServers: [] });
    this.near.onicecandidate = (event) => {
      if (event.candidate) void this.far.addIceCandidate(event.candidate).catch(() => {});
    };
    this.far.onicecandidate = (event) => {
      if (event.candidate) void this.near.addIceCandidate(event.candidate).catch(() => {});
    };
    this.context = new AudioContext();
    this.oscillator = this.context.createOscillator();
    this.oscillator.frequency.value = FAR_END_TONE_HZ;
    const gain = this.context.createGain();
    gain.gain.value = 0.2;
    const destination = this.context.createMediaStreamDestination();
    this.oscillator.connect(gain).connect(destination);
    this.oscillator.start();
    this.toneTrack = destination.stream.getAudioTracks()[0]!;
    this.far.ontrack = (event) => {
      const stream = new MediaStream([event.track]);
      // Chromium gives Web Audio a remote track's samples only while a media element plays it.
      const player = document.createElement("audio");
      player.muted = true;
      player.srcObject = stream;
      void player.play().catch(() => {});
      const source = this.context.createMediaStreamSource(stream);
      this.analyser = this.context.createAnalyser();
      this.analyser.fftSize = 4096;
      source.connect(this.analyser);
      // A short window without smoothing, so short sounds keep their order in time.
      const timeline = this.context.createAnalyser();
      timeline.fftSize = 2048;
      timeline.smoothingTimeConstant = 0;
      source.connect(timeline);
      if (this.listening) clearInterval(this.listening);
      this.listening = setInterval(() => {
        const hearing = dominant(timeline);
        if (hearing.levelDb > HEARD_FLOOR_DB) this.heard.push({ at: Date.now(), ...hearing });
      }, LISTEN_EVERY_MS);
    };
  }

  // Negotiates the near side (ours) against the far end; the far end's tone starts after
  // mediaDelayMs.
  async connect(localStream: MediaStream | undefined, mediaDelayMs: number): Promise<void> {
    const track = localStream?.getAudioTracks()[0];
    if (track && localStream) this.near.addTrack(track, localStream);
    else this.near.addTransceiver("audio", { direction: "recvonly" });
    const offer = await this.near.createOffer();
    await this.near.setLocalDescription(offer);
    await this.far.setRemoteDescription(offer);
    // The far end answers on the offer's own audio section, sending once its media starts.
    const transceiver = this.far.getTransceivers().find((candidate) => candidate.receiver.track.kind === "audio");
    if (transceiver) transceiver.direction = "sendrecv";
    const answer = await this.far.createAnswer();
    await this.far.setLocalDescription(answer);
    await this.near.setRemoteDescription(answer);
    let started = false;
    this.startTone = () => {
      if (started || this.closed) return;
      started = true;
      void transceiver?.sender.replaceTrack(this.toneTrack).catch(() => {});
    };
    const startTone = this.startTone;
    if (mediaDelayMs > 0) setTimeout(startTone, mediaDelayMs);
    else startTone();
    if (this.context.state === "suspended") await this.context.resume().catch(() => {});
  }

  // Starts the far end's media now, when a delay still holds it back.
  startMedia(): void {
    this.startTone?.();
  }

  remoteStream(): MediaStream {
    return new MediaStream(this.near.getReceivers().map((receiver) => receiver.track));
  }

  // What the far end hears from us: the strongest frequency and its level.
  hears(): Hearing | null {
    return this.analyser ? dominant(this.analyser) : null;
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    if (this.listening) clearInterval(this.listening);
    this.near.close();
    this.far.close();
    this.oscillator.stop();
    void this.context.close().catch(() => {});
  }
}

export function dominant(analyser: AnalyserNode): Hearing {
  const bins = new Float32Array(analyser.frequencyBinCount);
  analyser.getFloatFrequencyData(bins);
  let best = 0;
  for (let i = 1; i < bins.length; i += 1) if (bins[i]! > bins[best]!) best = i;
  return { dominantHz: (best * analyser.context.sampleRate) / analyser.fftSize, levelDb: bins[best]! };
}
