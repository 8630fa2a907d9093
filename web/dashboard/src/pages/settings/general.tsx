// The general settings: the address people and agents reach the server at, and the
// certificate authority's contact address and staging switch that edges use.

import { useState } from "preact/hooks";
import type { PageContext } from "../../frame/registry";
import type { ServerSettings } from "../../types";
import { act } from "../../ui/act";
import { Checkbox, Form, TextField } from "../../ui/fields";
import { saveSettings } from "./save";

export function GeneralCard({ ctx, stored }: { ctx: PageContext; stored: ServerSettings }) {
  const [dashboardUrl, setDashboardUrl] = useState(stored.dashboardUrl);
  const [acmeEmail, setAcmeEmail] = useState(stored.acmeEmail);
  const [acmeStaging, setAcmeStaging] = useState(stored.acmeStaging);
  const save = () => act(() => saveSettings(stored, { dashboardUrl, acmeEmail, acmeStaging }), "General settings saved.", ctx);
  return (
    <section>
      <h2>General</h2>
      <Form label="General settings" onSubmit={() => void save()}>
        <TextField label="Dashboard URL" value={dashboardUrl} onInput={setDashboardUrl} placeholder="https://lanterfell.example.com" hint="Where people and agents reach this server; empty uses the address of this page." />
        <TextField label="Certificate contact email" type="email" value={acmeEmail} onInput={setAcmeEmail} hint="The certificate authority writes here about the edges' certificates." />
        <Checkbox label="Use the certificate authority's staging service" checked={acmeStaging} onChange={setAcmeStaging} />
        <button type="submit">Save general settings</button>
      </Form>
    </section>
  );
}
