// Confirmation of destructive actions: a dialog that names what is affected and resolves to
// whether the person went ahead.

import { useEffect, useState } from "preact/hooks";
import { Dialog } from "./dialog";

interface Question {
  title: string;
  message: string;
  action: string;
  resolve: (yes: boolean) => void;
}

let ask: (q: Question) => void = (q) => q.resolve(false);

export function confirmAction(title: string, message: string, action: string): Promise<boolean> {
  return new Promise((resolve) => ask({ title, message, action, resolve }));
}

export function ConfirmHost() {
  const [q, setQ] = useState<Question | null>(null);
  useEffect(() => {
    ask = setQ;
  }, []);
  if (q === null) {
    return null;
  }
  const answer = (yes: boolean) => {
    setQ(null);
    q.resolve(yes);
  };
  return (
    <Dialog title={q.title} onClose={() => answer(false)}>
      <p class="confirm-message">{q.message}</p>
      <div class="actions">
        <button type="button" class="secondary" onClick={() => answer(false)}>
          Cancel
        </button>
        <button type="button" class="danger" onClick={() => answer(true)}>
          {q.action}
        </button>
      </div>
    </Dialog>
  );
}
