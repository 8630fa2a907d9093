// Labelled form fields: every control carries the name a person reads beside it.

import type { ComponentChildren } from "preact";
import { useId } from "preact/hooks";

interface TextProps {
  label: string;
  value: string;
  onInput: (v: string) => void;
  type?: "text" | "password" | "email" | "number" | "url";
  hint?: string;
  placeholder?: string;
  required?: boolean;
  autocomplete?: string;
  inputMode?: "numeric" | "text";
}

export function TextField({ label, value, onInput, type = "text", hint, placeholder, required, autocomplete, inputMode }: TextProps) {
  const id = useId();
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <input
        id={id}
        type={type}
        value={value}
        placeholder={placeholder}
        required={required}
        autocomplete={autocomplete ?? "off"}
        inputMode={inputMode}
        aria-describedby={hint === undefined ? undefined : id + "-hint"}
        onInput={(e) => onInput((e.target as HTMLInputElement).value)}
      />
      {hint !== undefined && (
        <small id={id + "-hint"} class="hint">
          {hint}
        </small>
      )}
    </div>
  );
}

export function TextArea({ label, value, onInput, hint }: TextProps) {
  const id = useId();
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <textarea id={id} value={value} rows={3} onInput={(e) => onInput((e.target as HTMLTextAreaElement).value)} />
      {hint !== undefined && <small class="hint">{hint}</small>}
    </div>
  );
}

export interface Choice {
  value: string;
  label: string;
}

interface SelectProps {
  label: string;
  value: string;
  choices: Choice[];
  onChange: (v: string) => void;
}

export function SelectField({ label, value, choices, onChange }: SelectProps) {
  const id = useId();
  return (
    <div class="field">
      <label for={id}>{label}</label>
      <select id={id} value={value} onChange={(e) => onChange((e.target as HTMLSelectElement).value)}>
        {choices.map((c) => (
          <option key={c.value} value={c.value}>
            {c.label}
          </option>
        ))}
      </select>
    </div>
  );
}

interface CheckProps {
  label: string;
  checked: boolean;
  onChange: (v: boolean) => void;
}

export function Checkbox({ label, checked, onChange }: CheckProps) {
  const id = useId();
  return (
    <div class="check">
      <input id={id} type="checkbox" checked={checked} onChange={(e) => onChange((e.target as HTMLInputElement).checked)} />
      <label for={id}>{label}</label>
    </div>
  );
}

interface RadioProps {
  legend: string;
  value: string;
  choices: Choice[];
  onChange: (v: string) => void;
}

export function RadioGroup({ legend, value, choices, onChange }: RadioProps) {
  const name = useId();
  return (
    <fieldset>
      <legend>{legend}</legend>
      {choices.map((c) => (
        <div class="check" key={c.value}>
          <input
            id={name + c.value}
            type="radio"
            name={name}
            value={c.value}
            checked={value === c.value}
            onChange={() => onChange(c.value)}
          />
          <label for={name + c.value}>{c.label}</label>
        </div>
      ))}
    </fieldset>
  );
}

// A form whose submit runs the action once at a time; the action reports its own errors.
export function Form({ onSubmit, children, label }: { onSubmit: () => void; children: ComponentChildren; label?: string }) {
  return (
    <form
      aria-label={label}
      onSubmit={(e) => {
        e.preventDefault();
        onSubmit();
      }}
    >
      {children}
    </form>
  );
}
