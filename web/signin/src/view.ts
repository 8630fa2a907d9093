// Small DOM helpers; the page builds its elements itself and never parses HTML from data.

type Attrs = Record<string, string>;

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs = {},
  ...children: (Node | string)[]
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs)) {
    node.setAttribute(name, value);
  }
  node.append(...children);
  return node;
}

const app = () => document.getElementById("app") as HTMLElement;
const alertLine = () => document.getElementById("alert") as HTMLElement;

// The page's one alert line: errors from the server, shown until the next attempt.
export function showAlert(message: string): void {
  alertLine().textContent = message;
  alertLine().hidden = message === "";
}

export function setHeading(title: string, subtitle: string): void {
  document.title = title;
  (document.getElementById("title") as HTMLElement).textContent = title;
  const sub = document.getElementById("subtitle") as HTMLElement;
  sub.textContent = subtitle;
  sub.hidden = subtitle === "";
}

export function addSection(section: HTMLElement): void {
  app().append(section);
}

export function field(label: string, type: string, name: string, autocomplete: string): HTMLInputElement {
  return el("input", { type, name, "aria-label": label, placeholder: label, autocomplete, required: "" });
}

// A form whose submit (button or Enter) runs the action once at a time.
export function form(
  name: string,
  heading: string,
  fields: HTMLElement[],
  button: string,
  action: (submit: HTMLButtonElement) => Promise<void>,
): HTMLFormElement {
  const submit = el("button", { type: "submit" }, button);
  const f = el("form", { class: "section", "data-section": name }, el("h2", {}, heading), ...fields, submit);
  f.addEventListener("submit", (ev) => {
    ev.preventDefault();
    if (submit.disabled) {
      return;
    }
    submit.disabled = true;
    showAlert("");
    action(submit).finally(() => {
      submit.disabled = false;
    });
  });
  return f;
}
