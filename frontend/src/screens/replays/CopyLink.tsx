import { useEffect, useRef, useState } from 'react';
import { Link2 } from 'lucide-react';
import { copyText } from '../../lib/clipboard';

export const COPY_FEEDBACK_MS = 2000;

// "Copy Link" with its short-lived "Copied!" or "Failed to copy" beside it.
export function CopyLink({ url, label, className = 'button button-small' }: { url: string; label?: string; className?: string }) {
  const [feedback, setFeedback] = useState<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      if (timer.current) clearTimeout(timer.current);
    };
  }, []);
  const copy = async () => {
    const ok = await copyText(url);
    if (!alive.current) return;
    setFeedback(ok ? 'Copied!' : 'Failed to copy');
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setFeedback(null), COPY_FEEDBACK_MS);
  };
  return (
    <span className="copy-link">
      <button type="button" className={className} aria-label={label} title={label} onClick={copy}>
        <Link2 size={13} aria-hidden="true" /> <span className="row-button-text">Copy Link</span>
      </button>
      <span className="copy-feedback" role="status" aria-live="polite">
        {feedback}
      </span>
    </span>
  );
}
