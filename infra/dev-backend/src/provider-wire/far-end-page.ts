// The far end of calls through the wire double: a page that holds the other RTCPeerConnection,
// sends a tone, listens to what arrives, and is driven by tests through `window.farEnd`.

export const FAR_END_TONE_HZ = 440;

// Runs in the far-end page. Kept as one function so that it can be served as the page's script.
function farEndScript(toneHz: number): void {
  type Call = {
    callId: string;
    direction: "outbound" | "inbound";
    state: string;
    pc: RTCPeerConnection;
    analyser: AnalyserNode | null;
    dtmf: string;
    held: boolean;
    offer: string | null;
    // Candidates that came before the remote description.
    pending: RTCIceCandidateInit[];
  };
  const calls = new Map<string, Call>();
  const context = new AudioContext();
  const oscillator = context.createOscillator();
  oscillator.frequency.value = toneHz;
  const gain = context.createGain();
  gain.gain.value = 0.2;
  const destination = context.createMediaStreamDestination();
  oscillator.connect(gain).connect(destination);
  oscillator.start();
  const tone = destination.stream;
  const log: string[] = [];
  let autoAnswer = false;
  let socket: WebSocket;
  const ready = new Promise<void>((resolve) => {
    socket = new WebSocket(`${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/far-end/socket`);
    socket.onopen = () => resolve();
    socket.onmessage = (event) => void receive(JSON.parse(String(event.data)));
  });
  const send = (message: Record<string, unknown>) => socket.send(JSON.stringify(message));

  function gathered(pc: RTCPeerConnection): Promise<void> {
    if (pc.iceGatheringState === "complete") return Promise.resolve();
    return new Promise((resolve) => {
      const done = () => {
        if (pc.iceGatheringState === "complete") resolve();
      };
      pc.addEventListener("icegatheringstatechange", done);
      setTimeout(resolve, 2000);
    });
  }

  function newCall(callId: string, direction: Call["direction"]): Call {
    const pc = new RTCPeerConnection({ iceServers: [] });
    tone.getAudioTracks().forEach((track) => pc.addTrack(track, tone));
    const call: Call = { callId, direction, state: "new", pc, analyser: null, dtmf: "", held: false, offer: null, pending: [] };
    pc.ontrack = (event) => {
      const stream = new MediaStream([event.track]);
      // Chromium gives Web Audio a remote track's samples only while a media element plays it.
      const player = document.createElement("audio");
      player.muted = true;
      player.srcObject = stream;
      void player.play().catch(() => {});
      const source = context.createMediaStreamSource(stream);
      call.analyser = context.createAnalyser();
      call.analyser.fftSize = 4096;
      source.connect(call.analyser);
    };
    calls.set(callId, call);
    return call;
  }

  async function receive(message: Record<string, unknown>): Promise<void> {
    log.push(String(message.type));
    const call = calls.get(String(message.callId));
    switch (message.type) {
      case "invite": {
        const created = newCall(String(message.callId), "inbound");
        created.state = "offered";
        await created.pc.setRemoteDescription({ type: "offer", sdp: String(message.sdp) });
        await created.pc.setLocalDescription(await created.pc.createAnswer());
        if (autoAnswer) {
          await window.farEnd.answer(created.callId);
        }
        break;
      }
      case "candidate":
        if (call && message.candidate) {
          const candidate = message.candidate as RTCIceCandidateInit;
          if (call.pc.remoteDescription) await call.pc.addIceCandidate(candidate).catch(() => {});
          else call.pending.push(candidate);
        }
        break;
      case "answer":
        if (call && message.sdp) {
          await call.pc.setRemoteDescription({ type: "answer", sdp: String(message.sdp) });
          for (const candidate of call.pending.splice(0)) await call.pc.addIceCandidate(candidate).catch(() => {});
          call.state = "active";
        }
        break;
      case "bye":
        if (call) {
          call.state = "ended";
          call.pc.close();
        }
        break;
      case "hold":
        if (call) call.held = Boolean(message.held);
        break;
      case "dtmf":
        if (call) call.dtmf += String(message.digits ?? "");
        break;
    }
  }

  function pick(callId?: string): Call {
    const list = [...calls.values()];
    const call = callId ? calls.get(callId) : list.reverse().find((candidate) => candidate.state !== "ended");
    if (!call) throw new Error(`far end: no call ${callId ?? ""}`);
    return call;
  }

  function dominant(analyser: AnalyserNode) {
    const bins = new Float32Array(analyser.frequencyBinCount);
    analyser.getFloatFrequencyData(bins);
    let best = 0;
    for (let i = 1; i < bins.length; i += 1) if (bins[i]! > bins[best]!) best = i;
    return { dominantHz: (best * context.sampleRate) / analyser.fftSize, levelDb: bins[best]! };
  }

  const api = {
    ready: () => ready,
    log: () => log.slice(),
    setAutoAnswer(on: boolean) {
      autoAnswer = on;
    },
    calls: () =>
      [...calls.values()].map(({ callId, direction, state, dtmf, held, pc }) => ({
        callId,
        direction,
        state,
        dtmf,
        held,
        media: pc.connectionState,
      })),
    // The called party's phone rings, with early media (the SDK's "early" state).
    async ring(callId?: string) {
      const call = pick(callId);
      await gathered(call.pc);
      call.state = "ringing";
      send({ type: "early", callId: call.callId, sdp: call.pc.localDescription?.sdp });
    },
    async answer(callId?: string) {
      const call = pick(callId);
      await gathered(call.pc);
      call.state = "active";
      send({ type: "answer", callId: call.callId, sdp: call.pc.localDescription?.sdp });
    },
    hangup(callId?: string, cause: { cause?: string; causeCode?: number; sipCode?: number; sipReason?: string } = {}) {
      const call = pick(callId);
      call.state = "ended";
      send({ type: "bye", callId: call.callId, ...cause });
      call.pc.close();
    },
    // Calls the app from a number, with optional name and custom headers; resolves with the id.
    async dial(options: { from: string; name?: string; to?: string; headers?: Array<{ name: string; value: string }> }) {
      await ready;
      const callId = `far-${Date.now().toString(36)}-${Math.floor(Math.random() * 1e6)}`;
      const call = newCall(callId, "outbound");
      await call.pc.setLocalDescription(await call.pc.createOffer());
      await gathered(call.pc);
      call.state = "offered";
      send({ type: "invite", callId, sdp: call.pc.localDescription?.sdp, ...options });
      return callId;
    },
    hears(callId?: string) {
      const call = pick(callId);
      return call.analyser ? dominant(call.analyser) : null;
    },
  };
  (window as unknown as { farEnd: typeof api }).farEnd = api;
  void context.resume();
}

declare global {
  interface Window {
    farEnd: {
      answer(callId?: string): Promise<void>;
    };
  }
}

export function farEndPage(): string {
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Velmara test far end</title></head>
<body><p>Far end of the provider wire double.</p>
<script>
// The script below is this module's function as the TypeScript runner compiled it; it may name
// its inner functions through this helper.
var __name = function (target) { return target; };
(${farEndScript.toString()})(${FAR_END_TONE_HZ});
</script></body></html>`;
}
