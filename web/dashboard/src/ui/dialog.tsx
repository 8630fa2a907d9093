// A modal dialog on the browser's own dialog element: it keeps keyboard focus inside, closes
// with Escape and gives focus back to what opened it. Form dialogs ignore clicks outside, so a
// stray click never throws away what was typed.

import type { ComponentChildren } from "preact";
import { useEffect, useId, useRef } from "preact/hooks";

export interface DialogProps {
  title: string;
  onClose: () => void;
  form?: boolean;
  wide?: boolean;
  children: ComponentChildren;
}

// Whether any dialog is open now; the automatic refresh waits while one is.
export function dialogOpen(): boolean {
  return document.querySelector("dialog[open]") !== null;
}

export function Dialog({ title, onClose, form = false, wide = false, children }: DialogProps) {
  const ref = useRef<HTMLDialogElement>(null);
  const titleId = useId();
  const close = useRef(onClose);
  close.current = onClose;
  useEffect(() => {
    const opener = document.activeElement as HTMLElement | null;
    const d = ref.current!;
    d.showModal();
    const onCancel = (e: Event) => {
      e.preventDefault();
      close.current();
    };
    d.addEventListener("cancel", onCancel);
    return () => {
      d.removeEventListener("cancel", onCancel);
      if (d.open) {
        d.close();
      }
      if (opener !== null && opener.isConnected) {
        opener.focus();
      }
    };
  }, []);
  const onClick = (e: MouseEvent) => {
    // A click on the backdrop lands on the dialog element itself.
    if (!form && e.target === ref.current) {
      close.current();
    }
  };
  return (
    <dialog ref={ref} aria-labelledby={titleId} class={wide ? "wide" : undefined} onClick={onClick}>
      <div class="dialog-body">
        <header class="dialog-head">
          <h2 id={titleId}>{title}</h2>
          <button type="button" class="plain" aria-label="Close dialog" onClick={() => close.current()}>
            ×
          </button>
        </header>
        {children}
      </div>
    </dialog>
  );
}
