// The sign-in methods of one mapping, one section each, in the order the page shows them:
// the visitor's account, the shared password, the PIN, a code by e-mail.

import { postJSON, text } from "./api";
import { addSection, el, field, form, showAlert } from "./view";

export interface Context {
  id: string; // the mapping, from the page's own path
  ret: string; // the address the visitor asked for, handed back by the edge
  share: string | null;
}

interface Provider {
  id: string;
  name: string;
}

export interface Info {
  name: string;
  host: string;
  sso: boolean;
  password: boolean;
  pin: boolean;
  email: boolean;
  providers: Provider[];
  user?: { email: string; name: string; allowed: boolean };
}

const routeOf = (c: Context, method: string) => `/auth/r/${encodeURIComponent(c.id)}/${method}`;

// Posts to one of the mapping's sign-in routes; a reply with "redirect" sends the browser there
// (the visitor's own host, as the server checked), anything else shows its error.
export async function signInWith(c: Context, method: string, body: Record<string, string>): Promise<void> {
  const r = await postJSON(routeOf(c, method), { ...body, return: c.ret });
  const to = text(r.data, "redirect");
  if (r.ok && /^https?:\/\//i.test(to)) {
    location.assign(to);
    return;
  }
  showAlert(text(r.data, "error") || "The sign-in did not work. Try again.");
}

function hiddenField(input: HTMLInputElement): HTMLInputElement {
  input.hidden = true;
  input.required = false;
  return input;
}

function reveal(input: HTMLInputElement): void {
  input.hidden = false;
  input.required = true;
  input.focus();
}

function signOutButton(): HTMLButtonElement {
  const b = el("button", { type: "button", class: "secondary" }, "Sign out");
  b.addEventListener("click", async () => {
    b.disabled = true;
    await postJSON("/api/logout", {});
    location.reload();
  });
  return b;
}

// The dashboard's own sign-in, with its second step when the account has one, and a link per
// identity provider that comes back to this page with the same return address.
function dashboardSignIn(c: Context, info: Info): HTMLElement {
  const email = field("Email", "email", "email", "username");
  const password = field("Password", "password", "password", "current-password");
  const code = hiddenField(field("Authenticator code", "text", "code", "one-time-code"));
  code.inputMode = "numeric";
  let ticket = "";
  const f = form("account", "Sign in with your account", [email, password, code], "Sign in", async (submit) => {
    if (ticket !== "") {
      const r = await postJSON("/api/login/totp", { ticket, code: code.value });
      if (r.ok) {
        location.reload();
        return;
      }
      showAlert(text(r.data, "error"));
      return;
    }
    const r = await postJSON("/api/login", { email: email.value, password: password.value });
    if (!r.ok) {
      showAlert(text(r.data, "error"));
      return;
    }
    if (r.data.needTotp === true) {
      ticket = text(r.data, "ticket");
      email.readOnly = password.readOnly = true;
      submit.textContent = "Continue";
      reveal(code);
      return;
    }
    location.reload();
  });
  const back = `/auth/r/${encodeURIComponent(c.id)}?return=${encodeURIComponent(c.ret)}`;
  for (const p of info.providers) {
    const href = `/auth/oidc/${encodeURIComponent(p.id)}/start?return=${encodeURIComponent(back)}`;
    f.append(el("a", { class: "provider", href }, `Sign in with ${p.name}`));
  }
  return f;
}

function accountSection(c: Context, info: Info): HTMLElement {
  const user = info.user;
  if (!user) {
    return dashboardSignIn(c, info);
  }
  const section = el("div", { class: "section", "data-section": "account" }, el("h2", {}, "Your account"));
  if (user.allowed) {
    const go = el("button", { type: "button" }, "Continue");
    go.addEventListener("click", () => {
      go.disabled = true;
      showAlert("");
      signInWith(c, "sso", {}).finally(() => (go.disabled = false));
    });
    section.append(el("p", {}, "Signed in as ", el("strong", {}, user.email)), go);
  } else {
    section.append(el("p", {}, el("strong", {}, user.email), " does not have access to this page."));
  }
  section.append(signOutButton());
  return section;
}

function secretSection(c: Context, method: "password" | "pin", label: string): HTMLElement {
  const input = field(label, "password", method, method === "pin" ? "off" : "current-password");
  if (method === "pin") {
    input.inputMode = "numeric";
  }
  // The body's key is the method's name: {"password": ...} or {"pin": ...}.
  return form(method, label, [input], "Continue", () => signInWith(c, method, { [method]: input.value }));
}

function emailSection(c: Context): HTMLElement {
  const email = field("Email address", "email", "email", "email");
  const status = el("p", { class: "status" });
  status.hidden = true;
  const code = hiddenField(field("6-digit code", "text", "code", "one-time-code"));
  code.inputMode = "numeric";
  let sent = false;
  return form("email", "Get a code by email", [email, status, code], "Email me a code", async (submit) => {
    if (sent) {
      await signInWith(c, "email/verify", { email: email.value, code: code.value });
      return;
    }
    const r = await postJSON(routeOf(c, "email/start"), { email: email.value, return: c.ret });
    if (!r.ok) {
      showAlert(text(r.data, "error"));
      return;
    }
    sent = true;
    status.textContent = text(r.data, "status");
    status.hidden = false;
    email.readOnly = true;
    submit.textContent = "Sign in";
    reveal(code);
  });
}

export function addSections(c: Context, info: Info): void {
  const sections: HTMLElement[] = [];
  if (info.sso) {
    sections.push(accountSection(c, info));
  }
  if (info.password) {
    sections.push(secretSection(c, "password", "Password"));
  }
  if (info.pin) {
    sections.push(secretSection(c, "pin", "PIN"));
  }
  if (info.email) {
    sections.push(emailSection(c));
  }
  if (sections.length === 0) {
    sections.push(el("p", {}, "No sign-in method is set up for this page. Ask the person who shared it with you."));
  }
  sections.forEach(addSection);
}
