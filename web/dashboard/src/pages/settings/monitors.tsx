// Monitor synchronisation: one uptime monitor on the monitoring server for every health-checked
// resource, kept in line every minute or now, with the outcome of the last run. The stored API
// key is never shown.

import { useState } from "preact/hooks";
import * as api from "../../api";
import type { PageContext } from "../../frame/registry";
import type { MonitorSync, SettingsDoc, SyncStatus } from "../../types";
import { act } from "../../ui/act";
import { Checkbox, Form, TextField } from "../../ui/fields";
import { confirmed, showError } from "../../ui/notice";
import { saveSettings, storedHint } from "./save";

function LastSync({ status }: { status: SyncStatus }) {
  // The zero time: no run since the server started.
  if (status.at.startsWith("0001-")) {
    return <p>Not synchronised since the server started.</p>;
  }
  const when = new Date(status.at).toLocaleString();
  if (status.error === "") {
    return <p>Last synchronised {when}: {status.monitors} monitors.</p>;
  }
  return (
    <>
      <p>The last synchronisation, {when}, failed:</p>
      <ul aria-label="Synchronisation errors">
        {status.error.split("\n").map((line, i) => (
          <li key={i}>{line}</li>
        ))}
      </ul>
    </>
  );
}

export function MonitorCard({ ctx, doc }: { ctx: PageContext; doc: SettingsDoc }) {
  const [sync, setSync] = useState<MonitorSync>({ ...doc.settings.vintrel, token: "" });
  const set = (change: Partial<MonitorSync>) => setSync({ ...sync, ...change });
  const save = async () => {
    const ok = await act(() => saveSettings(doc.settings, { vintrel: sync }), "Monitor settings saved.", ctx);
    if (ok) {
      setSync((s) => ({ ...s, token: "" }));
    }
    return ok;
  };
  const saveAndSync = async () => {
    if (!(await save())) {
      return;
    }
    try {
      await api.syncMonitors();
      confirmed("Monitors synchronised.");
    } catch (err) {
      showError(err);
    }
    // Failed or not, the run is now the last status.
    ctx.redraw();
  };
  return (
    <section>
      <h2>Monitor synchronisation</h2>
      <LastSync status={doc.vintrelSync} />
      <Form label="Monitor synchronisation" onSubmit={() => void save()}>
        <Checkbox label="Keep a monitor for every health-checked resource" checked={sync.enabled} onChange={(enabled) => set({ enabled })} />
        <TextField label="Monitoring server URL" value={sync.url} onInput={(url) => set({ url })} placeholder="https://vintrel.example.com" />
        <TextField label="Monitoring server API key" type="password" value={sync.token ?? ""} onInput={(token) => set({ token })} hint={storedHint(doc.vintrelTokenSet, "An API key") ?? "An administrator's key from the monitoring server's Account page."} autocomplete="new-password" />
        <TextField label="Escalation policy" value={sync.policyId} onInput={(policyId) => set({ policyId })} hint="Who is paged when a monitor goes down; empty pages nobody." />
        <Checkbox label="Show the monitors on the status page" checked={sync.public} onChange={(p) => set({ public: p })} />
        <Checkbox label="The monitoring server and the edges are on a private network" checked={sync.allowPrivate} onChange={(allowPrivate) => set({ allowPrivate })} />
        <div class="actions">
          <button type="submit">Save monitor settings</button>
          <button type="button" class="secondary" onClick={() => void saveAndSync()}>Save and sync now</button>
        </div>
      </Form>
    </section>
  );
}
