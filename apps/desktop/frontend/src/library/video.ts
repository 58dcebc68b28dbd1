// The web engine's media player reads only http(s), file, data and blob
// addresses; the program's asset scheme is none of those, so a video plays
// from a blob of the file, fetched through the asset scheme.
import { useEffect, useState } from "react";

export type PlayableVideo = { src: string | null; failed: boolean };

export function usePlayableVideo(url: string | null): PlayableVideo {
  const [state, setState] = useState<PlayableVideo>({ src: null, failed: false });
  useEffect(() => {
    setState({ src: null, failed: false });
    if (!url) return;
    let made: string | null = null;
    let cancelled = false;
    fetch(url)
      .then((r) => {
        if (!r.ok) throw new Error(`${r.status}`);
        return r.blob();
      })
      .then((blob) => {
        if (cancelled) return;
        made = URL.createObjectURL(blob);
        setState({ src: made, failed: false });
      })
      .catch(() => {
        if (!cancelled) setState({ src: null, failed: true });
      });
    return () => {
      cancelled = true;
      if (made) URL.revokeObjectURL(made);
    };
  }, [url]);
  return state;
}
