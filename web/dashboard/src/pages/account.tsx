// Account: name, password, two-factor enrolment with a QR code of the otpauth URI, backup
// codes shown once, and the sessions.

import { useState } from "preact/hooks";
import * as api from "../api";
import type { PageContext, PageProps } from "../frame/registry";
import type { Me, SessionEntry, TotpSetup } from "../types";
import { act } from "../ui/act";
import { confirmAction } from "../ui/confirm";
import { Form, TextField } from "../ui/fields";
import { confirmed, showError } from "../ui/notice";
import { Copyable } from "../ui/copyable";
import { QRCode } from "../ui/qr";
import { Table } from "../ui/table";

export interface AccountData {
  me: Me; // read afresh, since the two-factor state changes on this page
  sessions: SessionEntry[];
}

export const loadAccount = async (): Promise<AccountData> => {
  const [me, sessions] = await Promise.all([api.getMe(), api.sessions()]);
  return { me, sessions: sessions ?? [] };
};

function Profile({ ctx }: { ctx: PageContext }) {
  const [name, setName] = useState(ctx.me.name);
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  return (
    <>
      <section>
        <h2>Profile</h2>
        <Form onSubmit={() => void act(() => api.putMe(name), "Name saved.", ctx)} label="Profile">
          <TextField label="Name" value={name} onInput={setName} autocomplete="name" />
          <button type="submit">Save name</button>
        </Form>
      </section>
      <section>
        <h2>Password</h2>
        <Form
          label="Password"
          onSubmit={() => void act(() => api.changePassword(current, next), "Password changed. Your other sessions were signed out.", ctx).then((ok) => ok && (setCurrent(""), setNext("")))}
        >
          {ctx.me.hasPassword && <TextField label="Current password" type="password" value={current} onInput={setCurrent} autocomplete="current-password" />}
          <TextField label="New password" type="password" value={next} onInput={setNext} autocomplete="new-password" hint="At least 8 characters." />
          <button type="submit">Change password</button>
        </Form>
      </section>
    </>
  );
}

function TwoFactor({ ctx, me }: { ctx: PageContext; me: Me }) {
  const [setup, setSetup] = useState<TotpSetup | null>(null);
  const [code, setCode] = useState("");
  const [password, setPassword] = useState("");
  const [backup, setBackup] = useState<string[]>([]);
  const start = async () => {
    try {
      setSetup(await api.totpSetup());
    } catch (err) {
      showError(err);
    }
  };
  const enable = async () => {
    try {
      const r = await api.totpEnable(code.trim());
      setBackup(r.backupCodes);
      setSetup(null);
      setCode("");
      confirmed("Two-factor sign-in is on.");
      ctx.redraw();
    } catch (err) {
      showError(err);
    }
  };
  const disable = () => act(() => api.totpDisable(password, code.trim()), "Two-factor sign-in is off.", ctx).then((ok) => ok && (setPassword(""), setCode("")));
  return (
    <section>
      <h2>Two-factor sign-in</h2>
      {backup.length > 0 && (
        <div class="backup">
          <p>Your backup codes. Keep them somewhere safe: each works once, and they are not shown again.</p>
          <Copyable label="Backup codes" text={backup.join("\n")} copyLabel="Copy backup codes" />
        </div>
      )}
      {me.totpEnabled ? (
        <>
          <p>Two-factor sign-in is on; {me.backupCodes} backup codes left.</p>
          <Form onSubmit={() => void disable()} label="Turn off two-factor sign-in">
            {me.hasPassword && <TextField label="Password" type="password" value={password} onInput={setPassword} autocomplete="current-password" />}
            <TextField label="Authentication code" value={code} onInput={setCode} inputMode="numeric" autocomplete="one-time-code" />
            <button type="submit" class="danger">Turn off two-factor</button>
          </Form>
        </>
      ) : setup === null ? (
        <>
          <p>Two-factor sign-in is off.</p>
          <button type="button" onClick={() => void start()}>Set up two-factor</button>
        </>
      ) : (
        <div class="enrol">
          <QRCode text={setup.uri} label="QR code for your authenticator app" />
          <div>
            <p>Scan the code with your authenticator app, or enter this secret:</p>
            <Copyable label="Secret" text={setup.secret} copyLabel="Copy secret" />
            <Form onSubmit={() => void enable()} label="Turn on two-factor sign-in">
              <TextField label="Authentication code" value={code} onInput={setCode} inputMode="numeric" autocomplete="one-time-code" hint="The 6-digit code the app shows." />
              <button type="submit">Turn on two-factor</button>
            </Form>
          </div>
        </div>
      )}
    </section>
  );
}

function Sessions({ ctx, sessions }: { ctx: PageContext; sessions: SessionEntry[] }) {
  const revoke = async (s: SessionEntry) => {
    const what = s.current ? "this session (you will be signed out here)" : `the session from ${s.ip}`;
    if (await confirmAction("Revoke session", `Revoke ${what}?`, "Revoke session")) {
      await act(() => api.revokeSession(s.id), "Session revoked.", ctx);
    }
  };
  const others = async () => {
    if (await confirmAction("Sign out other sessions", "Sign out every other session of your account?", "Sign out others")) {
      await act(() => api.revokeOtherSessions(), "Other sessions signed out.", ctx);
    }
  };
  return (
    <section>
      <Table
        caption="Sessions"
        rows={sessions}
        rowKey={(s) => s.id}
        empty="No sessions."
        columns={[
          { header: "Started", cell: (s) => new Date(s.created).toLocaleString() },
          { header: "Expires", cell: (s) => new Date(s.expires).toLocaleString() },
          { header: "Address", cell: (s) => s.ip },
          { header: "Browser", cell: (s) => <>{s.ua ?? ""}{s.current && <span class="tag">this session</span>}</> },
          { header: "Actions", cell: (s) => <button type="button" class="secondary" aria-label={`Revoke session from ${s.ip} started ${new Date(s.created).toLocaleString()}`} onClick={() => void revoke(s)}>Revoke</button> },
        ]}
      />
      <button type="button" class="secondary" onClick={() => void others()}>Sign out other sessions</button>
    </section>
  );
}

export function AccountPage({ ctx, data }: PageProps<AccountData>) {
  return (
    <>
      <p>Signed in as {data.me.email}.</p>
      <Profile ctx={ctx} />
      <TwoFactor ctx={ctx} me={data.me} />
      <Sessions ctx={ctx} sessions={data.sessions} />
    </>
  );
}
