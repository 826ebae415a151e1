import { describe, expect, it } from "vitest";
import { type UpdateErrorAction, type UpdateStep, updateErrorWords } from "./update-error-text";

// The shell's own texts, as its update facility writes them, and what the person reads instead.
describe("update failures in a person's words", () => {
  it.each<[UpdateStep, string, string, UpdateErrorAction]>([
    ["check", "update check failed: Connection refused", "Couldn't check for updates.", "retry"],
    ["check", "update check failed: no answer within 30000 ms", "Couldn't check for updates.", "retry"],
    ["check", "update check failed: the server answered 404", "Couldn't check for updates.", "retry"],
    ["check", "update check failed: SSL handshake failed", "Couldn't check for updates.", "retry"],
    ["check", "desktop shell unavailable", "Couldn't check for updates.", "retry"],
    ["check", "invalid reply from updater:check", "Couldn't check for updates.", "retry"],
    ["check", "the release document is not JSON", "Couldn't read the update offer.", "retry"],
    ["check", "the release document version 1.x is not a semantic version", "Couldn't read the update offer.", "retry"],
    ["check", "the update is signed with another key (key id 0123456789ABCDEF, expected FEDCBA9876543210)", "The update couldn't be verified.", "retry"],
    ["check", "the update package is signed as version 0.36.0, not 0.35.0", "The update couldn't be verified.", "retry"],
    ["check", "the update package's version 0.33.0 is not newer than the running version 0.34.0", "The update couldn't be verified.", "retry"],
    ["download", "update download failed: the server stopped sending", "Couldn't download the update.", "retry"],
    ["download", "update download failed: the server sent 1000 of 2000 bytes", "Couldn't download the update.", "retry"],
    ["download", "the update package's signature does not verify", "The update couldn't be verified.", "retry"],
    ["download", "the update package is larger than 268435456 bytes", "The update package is damaged.", "retry"],
    ["download", "cannot store the update download: No space left on device", "No disk space for the update.", "retry"],
    ["download", "this Velmara (/usr/bin/velmara-desktop) was not installed from an update package, so it cannot update itself",
      "This install can't update itself.", "none"],
    ["download", "/opt/Velmara has no share/velmara/package-manifest", "This install can't update itself.", "none"],
    ["download", "cannot install the update: the install folder /opt/Velmara is not writable (Permission denied)",
      "Can't change the install folder.", "none"],
    ["download", "this update is already being downloaded or installed", "Already installing the update.", "none"],
    ["download", "an update is already installed; restart Velmara to use it", "Update installed.", "restart"],
    ["download", "invalid reply from updater:download", "Couldn't download the update.", "retry"],
    ["prepare", "tray busy", "Couldn't prepare the update.", "retry"],
    ["install", "cannot unpack the update package: the entry ../x leaves the tree", "The update package is damaged.", "retry"],
    ["install", "cannot install the update: the update package is incomplete: bin/velmara-desktop", "The update package is damaged.", "retry"],
    ["install", "cannot install the update: cannot swap the new program in: Permission denied", "Couldn't install the update.", "retry"],
    ["install", "cannot install the update: cannot write the new program to disk: No space left on device", "No disk space for the update.", "retry"],
    ["install", "an update is already being installed", "Already installing the update.", "none"],
    ["restart", "process restart failed: exec failed", "Update installed.", "restart"],
  ])("%s: %s", (step, message, text, action) => {
    expect(updateErrorWords(step, message)).toEqual({ text, action });
  });
});
