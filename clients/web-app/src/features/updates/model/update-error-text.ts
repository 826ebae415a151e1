// What a person reads when an update does not go through. The shell's text ("update download failed:
// Connection refused", "cannot install the update: …") stays for the log; the control says what
// happened in a few words and offers only what can help.

export type UpdateStep = "check" | "download" | "prepare" | "install" | "restart";

// What the control offers beside the text: another check, the restart into an installed update, or
// nothing, where trying again cannot change the outcome.
export type UpdateErrorAction = "retry" | "restart" | "none";

export interface UpdateErrorWords {
  text: string;
  action: UpdateErrorAction;
}

export const INSTALLED_RESTART_TEXT = "Update installed.";

// First match wins, whatever the step: these say more than the step's own sentence.
const RULES: ReadonlyArray<readonly [RegExp, UpdateErrorWords]> = [
  [/already installed/i, { text: INSTALLED_RESTART_TEXT, action: "restart" }],
  [/already being (downloaded|installed)/i, { text: "Already installing the update.", action: "none" }],
  [/no space left|disk quota|\benospc\b/i, { text: "No disk space for the update.", action: "retry" }],
  [/not installed from an update package|not an install of velmara's package|not part of velmara's package|not a package manifest|has no [^ ]*manifest/i,
    { text: "This install can't update itself.", action: "none" }],
  [/is not writable/i, { text: "Can't change the install folder.", action: "none" }],
  [/signature|signed (as|with)|does not verify|not newer than|could not be hashed/i, { text: "The update couldn't be verified.", action: "retry" }],
  [/cannot unpack|package is incomplete|package has no program|manifest does not list|package is larger than/i,
    { text: "The update package is damaged.", action: "retry" }],
  [/release document/i, { text: "Couldn't read the update offer.", action: "retry" }],
];

const BY_STEP: Record<UpdateStep, UpdateErrorWords> = {
  check: { text: "Couldn't check for updates.", action: "retry" },
  download: { text: "Couldn't download the update.", action: "retry" },
  prepare: { text: "Couldn't prepare the update.", action: "retry" },
  install: { text: "Couldn't install the update.", action: "retry" },
  restart: { text: INSTALLED_RESTART_TEXT, action: "restart" },
};

export function updateErrorWords(step: UpdateStep, message: string): UpdateErrorWords {
  // A failed restart comes after a good install, whatever its text says.
  if (step === "restart") return BY_STEP.restart;
  for (const [pattern, words] of RULES) if (pattern.test(message)) return words;
  return BY_STEP[step];
}
