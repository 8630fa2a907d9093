// The dialog that adds or edits a mail relay. A new relay listens on 127.0.0.1:2525 and sends
// at most 60 messages a minute; a stored password is never shown and an empty field keeps it.

import { useState } from "preact/hooks";
import * as api from "../../api";
import type { PageContext } from "../../frame/registry";
import type { MailEgressInput, MailEgressView } from "../../types";
import { Dialog } from "../../ui/dialog";
import { Checkbox, Form, SelectField, TextField } from "../../ui/fields";
import { confirmed, failed, showError } from "../../ui/notice";
import { inputOf } from "./relays";

const relayDefaults: MailEgressInput = {
  name: "", siteId: "", edgeId: "", listen: "127.0.0.1:2525", sourceIp: "", heloName: "", smarthost: "",
  requireTls: false, ratePerMinute: 60, username: "", password: "", enabled: true,
};

export function RelayDialog({ ctx, relay, onClose }: { ctx: PageContext; relay: MailEgressView | null; onClose: () => void }) {
  const state = ctx.state!;
  const sites = (state.sites ?? []).filter((s) => !s.local);
  const edges = state.edges ?? [];
  const start = relay === null ? { ...relayDefaults, siteId: sites[0]?.id ?? "", edgeId: edges[0]?.id ?? "" } : inputOf(relay);
  const [form, setForm] = useState<MailEgressInput>(start);
  const [rate, setRate] = useState(String(start.ratePerMinute));
  const set = (change: Partial<MailEgressInput>) => setForm({ ...form, ...change });
  const edgeIps = edges.find((e) => e.id === form.edgeId)?.ips ?? [];
  const save = async () => {
    const ratePerMinute = Number(rate.trim());
    if (rate.trim() === "" || !Number.isInteger(ratePerMinute)) {
      failed("Messages per minute must be a whole number.");
      return;
    }
    const body = { ...form, ratePerMinute };
    try {
      const saved = await (relay === null ? api.createMailEgress(ctx.orgId, body) : api.updateMailEgress(ctx.orgId, relay.id, body));
      confirmed(`Saved ${saved.name}.`);
      onClose();
      ctx.redraw();
    } catch (err) {
      showError(err);
    }
  };
  return (
    <Dialog title={relay === null ? "Add mail relay" : `Edit ${relay.name}`} onClose={onClose} form wide>
      <Form onSubmit={() => void save()}>
        <TextField label="Name" value={form.name} onInput={(name) => set({ name })} hint="Empty names it after the HELO name." />
        <SelectField label="Site of the mail server" value={form.siteId} choices={[{ value: "", label: "Choose a site" }, ...sites.map((s) => ({ value: s.id, label: s.name }))]} onChange={(siteId) => set({ siteId })} />
        <TextField label="Listen address" value={form.listen} onInput={(listen) => set({ listen })} hint="Where the site's agent accepts your mail server's mail, as host:port." />
        <SelectField label="Edge the mail leaves from" value={form.edgeId} choices={[{ value: "", label: "Choose an edge" }, ...edges.map((e) => ({ value: e.id, label: e.name }))]} onChange={(edgeId) => set({ edgeId })} />
        <TextField label="Source address" value={form.sourceIp} onInput={(sourceIp) => set({ sourceIp })} hint={edgeIps.length > 0 ? `The edge reports ${edgeIps.join(", ")}.` : "The edge address mail is sent from."} />
        <TextField label="HELO name" value={form.heloName} onInput={(heloName) => set({ heloName })} placeholder="mail.example.com" hint="Its reverse DNS should be the source address's." />
        <TextField label="Smarthost" value={form.smarthost} onInput={(smarthost) => set({ smarthost })} placeholder="smtp.example.net:587" hint="Empty delivers directly to each recipient's mail server." />
        <Checkbox label="Deliver only over verified TLS" checked={form.requireTls} onChange={(requireTls) => set({ requireTls })} />
        <TextField label="Messages per minute" value={rate} onInput={setRate} inputMode="numeric" />
        <TextField label="Username" value={form.username} onInput={(username) => set({ username })} hint="The login your mail server uses at the relay; needed when it listens beyond the site's machine." />
        <TextField label="Password" type="password" value={form.password} onInput={(password) => set({ password })} autocomplete="new-password" hint={relay?.passwordSet ? "A password is stored; leave empty to keep it." : undefined} />
        <button type="submit">Save relay</button>
      </Form>
    </Dialog>
  );
}
