// The mail server the server sends its own mail through (invitations, sign-in codes, alerts),
// with a test mail to the signed-in administrator. The stored password is never shown.

import { useState } from "preact/hooks";
import * as api from "../../api";
import type { PageContext } from "../../frame/registry";
import type { SettingsDoc, SmtpSettings } from "../../types";
import { act } from "../../ui/act";
import { Form, SelectField, TextField } from "../../ui/fields";
import { saveSettings, storedHint } from "./save";

const modes = [
  { value: "starttls", label: "STARTTLS when the server offers it" },
  { value: "tls", label: "TLS from the first byte" },
  { value: "none", label: "None" },
];

export function MailCard({ ctx, doc }: { ctx: PageContext; doc: SettingsDoc }) {
  const [smtp, setSmtp] = useState<SmtpSettings>({ ...doc.settings.smtp, mode: doc.settings.smtp.mode || "starttls", pass: "" });
  const set = (change: Partial<SmtpSettings>) => setSmtp({ ...smtp, ...change });
  const save = async () => {
    const ok = await act(() => saveSettings(doc.settings, { smtp }), "Mail settings saved.", ctx);
    if (ok) {
      setSmtp((s) => ({ ...s, pass: "" }));
    }
    return ok;
  };
  const saveAndTest = async () => {
    if (await save()) {
      await act(() => api.sendTestMail(), `A test mail went to ${ctx.me.email}.`, ctx);
    }
  };
  return (
    <section>
      <h2>Mail server</h2>
      <Form label="Mail server" onSubmit={() => void save()}>
        <TextField label="Mail server host" value={smtp.host} onInput={(host) => set({ host })} placeholder="smtp.example.com" hint="Empty: the server sends no mail." />
        <TextField label="Mail server port" type="number" inputMode="numeric" value={smtp.port === 0 ? "" : String(smtp.port)} onInput={(v) => set({ port: v === "" ? 0 : Number(v) })} hint="Empty: 587, or 465 with TLS from the first byte." />
        <SelectField label="Security" value={smtp.mode} choices={modes} onChange={(mode) => set({ mode })} />
        <TextField label="Mail user" value={smtp.user} onInput={(user) => set({ user })} hint="Empty: no sign-in." />
        <TextField label="Mail password" type="password" value={smtp.pass ?? ""} onInput={(pass) => set({ pass })} hint={storedHint(doc.smtpPassSet, "A password")} autocomplete="new-password" />
        <TextField label="Sender address" type="email" value={smtp.from} onInput={(from) => set({ from })} hint="Empty: the mail user." />
        <div class="actions">
          <button type="submit">Save mail settings</button>
          <button type="button" class="secondary" onClick={() => void saveAndTest()}>Save and send test mail</button>
        </div>
      </Form>
    </section>
  );
}
