import { Play } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { errorText } from "../api/error-text";
import { useHttpClient } from "../api/http-context";
import type { PlaybackKind } from "@/contracts/api/call-details.schemas";
import { formatClock } from "../time/format-time";
import { Button } from "../ui/button";
import { fetchCallAudio } from "./playback";
import "./call-audio-player.css";

const FAILED = "The audio could not be played. Please try again.";

/**
 * A call's voicemail or recording: a Play button that fetches the audio when asked (each time
 * anew: audio is never cached), then the browser's own player. `onPlay` is told the first time it
 * plays.
 */
export function CallAudioPlayer({ callSessionId, kind, label, durationSeconds, onPlay }: { callSessionId: string; kind: PlaybackKind; label: string; durationSeconds: number; onPlay?: () => void }) {
  const http = useHttpClient();
  const [url, setUrl] = useState<string | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const played = useRef(false);
  const audio = useRef<HTMLAudioElement>(null);
  const abort = useRef<AbortController | null>(null);

  useEffect(() => () => abort.current?.abort(), []);
  useEffect(() => (url ? () => URL.revokeObjectURL(url) : undefined), [url]);
  useEffect(() => {
    if (url) void audio.current?.play().catch(() => undefined);
  }, [url]);

  const load = async () => {
    abort.current?.abort();
    const controller = new AbortController();
    abort.current = controller;
    setLoading(true);
    setError(null);
    try {
      const blob = await fetchCallAudio(http, callSessionId, kind, controller.signal);
      if (!controller.signal.aborted) setUrl(URL.createObjectURL(blob));
    } catch (failure) {
      if (!controller.signal.aborted) setError(errorText(failure, FAILED));
    } finally {
      if (!controller.signal.aborted) setLoading(false);
    }
  };

  return (
    <div className="call-audio">
      {url ? (
        <audio
          ref={audio}
          className="call-audio__player"
          controls
          src={url}
          aria-label={label}
          data-kind={kind}
          onPlay={() => {
            if (played.current) return;
            played.current = true;
            onPlay?.();
          }}
        />
      ) : (
        <Button size="sm" icon={<Play />} busy={loading} onClick={() => void load()} aria-label={`${label}, ${formatClock(durationSeconds)}`}>
          Play <span className="call-audio__length tabular">{formatClock(durationSeconds)}</span>
        </Button>
      )}
      {error ? (
        <p className="call-audio__error" role="alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}
