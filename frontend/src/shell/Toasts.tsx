import { CircleAlert, CircleCheck, Info, X } from 'lucide-react';
import { useAppStore } from '../store/store';

const ICONS = { info: Info, success: CircleCheck, error: CircleAlert } as const;

export function Toasts() {
  const { state, dismissToast } = useAppStore();
  return (
    <div className="toasts" role="status" aria-live="polite">
      {state.toasts.map((t) => {
        const Icon = ICONS[t.kind];
        return (
          <div key={t.id} className={`toast toast-${t.kind}`}>
            <Icon size={16} aria-hidden="true" />
            <span className="toast-text">{t.text}</span>
            <button type="button" className="icon-button" aria-label="Dismiss notification" onClick={() => dismissToast(t.id)}>
              <X size={14} aria-hidden="true" />
            </button>
          </div>
        );
      })}
    </div>
  );
}
