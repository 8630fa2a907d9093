// Notices: confirmations that disappear after 3 seconds and errors after 7, announced to
// assistive technology through a status and an alert region that are always present.

import { useEffect, useState } from "preact/hooks";
import { ApiError } from "../api";

interface Notice {
  id: number;
  text: string;
  error: boolean;
}

let notices: Notice[] = [];
let nextId = 1;
let listener: (n: Notice[]) => void = () => {};

function push(text: string, error: boolean): void {
  const n = { id: nextId++, text, error };
  notices = [...notices, n];
  listener(notices);
  setTimeout(() => {
    notices = notices.filter((x) => x.id !== n.id);
    listener(notices);
  }, error ? 7000 : 3000);
}

export function confirmed(text: string): void {
  push(text, false);
}

export function failed(text: string): void {
  push(text, true);
}

// Shows what went wrong, except for an ended session, which the frame shows itself.
export function showError(err: unknown): void {
  if (err instanceof ApiError && err.sessionEnded) {
    return;
  }
  failed(err instanceof Error ? err.message : String(err));
}

export function NoticeArea() {
  const [shown, setShown] = useState<Notice[]>(notices);
  useEffect(() => {
    listener = setShown;
    return () => {
      listener = () => {};
    };
  }, []);
  return (
    <div class="notices">
      <div role="status" aria-live="polite">
        {shown.filter((n) => !n.error).map((n) => (
          <p key={n.id} class="notice">{n.text}</p>
        ))}
      </div>
      <div role="alert">
        {shown.filter((n) => n.error).map((n) => (
          <p key={n.id} class="notice error">{n.text}</p>
        ))}
      </div>
    </div>
  );
}
