// Debian's chromium, never a downloaded browser. The flags keep it off the network (this machine
// has none) and let it run as root without a GPU.
export const CHROMIUM_PATH = process.env.VELMARA_CHROMIUM ?? "/usr/bin/chromium";

export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-dev-shm-usage",
];

// Calls in the browser tests: fake capture devices (two microphones and two speakers, never a
// permission prompt) with a known tone as the microphone, WebRTC host candidates on loopback (the
// tests' private network has nothing else), and sound that may start without a click.
export function mediaArgs(microphoneFile: string): string[] {
  return [
    "--use-fake-device-for-media-stream",
    "--use-fake-ui-for-media-stream",
    `--use-file-for-fake-audio-capture=${microphoneFile}`,
    "--allow-loopback-in-peer-connection",
    "--autoplay-policy=no-user-gesture-required",
  ];
}
