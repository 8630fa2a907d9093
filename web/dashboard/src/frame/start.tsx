// The screens before the application: the unreachable-server card, first-run setup, sign-in
// with its second step and identity providers, and the invitation page.

import { useEffect, useState } from "preact/hooks";
import * as api from "../api";
import type { InviteInfo, Me, Provider } from "../types";
import { Form, TextField } from "../ui/fields";
import { showError } from "../ui/notice";

export function Unreachable({ error, onRetry }: { error: string; onRetry: () => void }) {
  return (
    <main class="card">
      <h1>Lanterfell</h1>
      <h2>The server cannot be reached</h2>
      <p>{error}</p>
      <button type="button" onClick={onRetry}>
        Try again
      </button>
    </main>
  );
}

export function Setup({ onDone }: { onDone: () => void }) {
  const [orgName, setOrgName] = useState("");
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const submit = async () => {
    setBusy(true);
    try {
      await api.setup({ orgName, name, email, password });
      await api.login(email, password);
      onDone();
    } catch (err) {
      showError(err);
    } finally {
      setBusy(false);
    }
  };
  return (
    <main class="card">
      <h1>Lanterfell</h1>
      <h2>Set up this server</h2>
      <p>Create the first administrator and organization.</p>
      <Form onSubmit={submit} label="First-run setup">
        <TextField label="Organization name" value={orgName} onInput={setOrgName} />
        <TextField label="Your name" value={name} onInput={setName} autocomplete="name" />
        <TextField label="Email" type="email" value={email} onInput={setEmail} autocomplete="username" required />
        <TextField label="Password" type="password" value={password} onInput={setPassword} autocomplete="new-password" hint="At least 8 characters." required />
        <button type="submit" disabled={busy}>
          Create administrator
        </button>
      </Form>
    </main>
  );
}

// A single sign-on for an account with a second factor comes back with its ticket in the
// address; it is taken out at once so it is neither bookmarked nor sent again.
function ticketFromAddress(): string {
  if (!location.hash.startsWith("#totp=")) {
    return "";
  }
  const ticket = decodeURIComponent(location.hash.slice("#totp=".length));
  history.replaceState(history.state, "", location.pathname + location.search);
  return ticket;
}

export function SignIn({ providers, message, onSignedIn }: { providers: Provider[]; message: string; onSignedIn: () => void }) {
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [ticket, setTicket] = useState(ticketFromAddress);
  const [code, setCode] = useState("");
  const [busy, setBusy] = useState(false);
  const run = async (step: () => Promise<void>) => {
    setBusy(true);
    try {
      await step();
    } catch (err) {
      showError(err);
    } finally {
      setBusy(false);
    }
  };
  const first = () =>
    run(async () => {
      const r = await api.login(email, password);
      if (r.needTotp && r.ticket) {
        setTicket(r.ticket);
        return;
      }
      onSignedIn();
    });
  const second = () =>
    run(async () => {
      await api.loginTotp(ticket, code);
      onSignedIn();
    });
  return (
    <main class="card">
      <h1>Lanterfell</h1>
      <h2>Sign in</h2>
      {message !== "" && (
        <p class="notice error" role="alert">
          {message}
        </p>
      )}
      {ticket === "" ? (
        <Form onSubmit={first} label="Sign in">
          <TextField label="Email" type="email" value={email} onInput={setEmail} autocomplete="username" required />
          <TextField label="Password" type="password" value={password} onInput={setPassword} autocomplete="current-password" required />
          <button type="submit" disabled={busy}>
            Sign in
          </button>
        </Form>
      ) : (
        <Form onSubmit={second} label="Second step">
          <TextField label="Authentication code" value={code} onInput={setCode} inputMode="numeric" autocomplete="one-time-code" hint="The 6-digit code from your authenticator app, or a backup code." required />
          <button type="submit" disabled={busy}>
            Verify
          </button>
        </Form>
      )}
      {providers.length > 0 && (
        <nav class="providers" aria-label="Single sign-on">
          {providers.map((p) => (
            <a key={p.id} class="button secondary" href={`/auth/oidc/${encodeURIComponent(p.id)}/start?return=/`}>
              Sign in with {p.name}
            </a>
          ))}
        </nav>
      )}
    </main>
  );
}

export function Invitation({ token, me, onDone }: { token: string; me: Me | null; onDone: () => void }) {
  const [info, setInfo] = useState<InviteInfo | null>(null);
  const [problem, setProblem] = useState("");
  const [name, setName] = useState("");
  const [password, setPassword] = useState("");
  useEffect(() => {
    api.inviteInfo(token).then(setInfo, (err: Error) => setProblem(err.message));
  }, [token]);
  const accept = async () => {
    try {
      await api.acceptInvite(token, name, password);
      onDone();
    } catch (err) {
      showError(err);
    }
  };
  const signedInAsInvited = me !== null && info !== null && me.email === info.email.toLowerCase();
  return (
    <main class="card">
      <h1>Lanterfell</h1>
      <h2>Invitation</h2>
      {problem !== "" && <p>{problem}</p>}
      {info !== null && (
        <>
          <p>
            {info.email} is invited to join {info.org}.
          </p>
          {info.existing && !signedInAsInvited ? (
            <p>An account with this email exists: sign in first, then open the link again.</p>
          ) : (
            <Form onSubmit={accept} label="Accept the invitation">
              {!info.existing && (
                <>
                  <TextField label="Your name" value={name} onInput={setName} autocomplete="name" />
                  <TextField label="Password" type="password" value={password} onInput={setPassword} autocomplete="new-password" hint="At least 8 characters." />
                </>
              )}
              <button type="submit">Accept invitation</button>
            </Form>
          )}
        </>
      )}
    </main>
  );
}
