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
