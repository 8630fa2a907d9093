// A text to copy (a command line, a new link, backup codes), named for assistive technology,
// with a button that puts it on the clipboard.

import { confirmed, showError } from "./notice";

export function Copyable({ label, text, copyLabel }: { label: string; text: string; copyLabel: string }) {
  return (
    <figure class="copyable" aria-label={label}>
      <pre>{text}</pre>
      <button type="button" class="secondary" onClick={() => void navigator.clipboard.writeText(text).then(() => confirmed("Copied."), showError)}>
        {copyLabel}
      </button>
    </figure>
  );
}
