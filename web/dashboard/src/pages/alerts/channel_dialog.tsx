// The form of one alert channel, new or existing. The server never hands back a token or a
// webhook or monitoring-server address (either may hold a secret), so for an existing channel
// those fields start empty, a hint says a value is stored, and an empty field keeps it.

import { useState } from "preact/hooks";
import * as api from "../../api";
import type { PageContext } from "../../frame/registry";
import type { AlertChannel, ChannelBody, ChannelKind } from "../../types";
import { Dialog } from "../../ui/dialog";
import { Checkbox, Form, SelectField, TextField } from "../../ui/fields";
import { confirmed, showError } from "../../ui/notice";

export const kindLabels: Record<ChannelKind, string> = {
  email: "E-mail",
  webhook: "Webhook",
  vintrel: "Monitoring server (Vintrel)",
  topic: "Push topic (Vintrel)",
};

const formats = [
  { value: "json", label: "JSON" },
  { value: "slack", label: "Slack" },
  { value: "discord", label: "Discord" },
  { value: "ntfy", label: "ntfy" },
];

const blank: ChannelBody = { name: "", kind: "webhook", target: "", format: "json", token: "", topic: "", policy: "", allowPrivate: false, enabled: true };

// What the form edits of a listed channel; its token was never sent, so the field starts empty.
const editable = (c: AlertChannel): ChannelBody => ({
  name: c.name, kind: c.kind, target: c.target, format: c.format || "json", token: "", topic: c.topic, policy: c.policy, allowPrivate: c.allowPrivate, enabled: c.enabled,
});

function TargetField({ kind, value, onInput, stored }: { kind: ChannelKind; value: string; onInput: (v: string) => void; stored: string }) {
  if (kind === "email") {
    return <TextField label="Email addresses" value={value} onInput={onInput} placeholder="ops@example.com, oncall@example.com" hint="Separated by commas." required />;
  }
  const label = kind === "webhook" ? "Webhook URL" : "Vintrel address";
  const placeholder = kind === "webhook" ? "https://hooks.example.com/alerts" : "https://vintrel.example.com";
  const hint = stored === "" ? undefined : `An address is stored (${stored}); leave empty to keep it.`;
  return <TextField label={label} type="url" value={value} onInput={onInput} placeholder={placeholder} hint={hint} required={stored === ""} />;
}

function TokenField({ kind, value, onInput, editing }: { kind: "vintrel" | "topic"; value: string; onInput: (v: string) => void; editing: boolean }) {
  const label = kind === "vintrel" ? "API key" : "Access token";
  let hint = kind === "vintrel" ? "From Vintrel's Account page." : "Optional.";
  if (editing) {
    hint = kind === "vintrel" ? "An API key is stored; leave empty to keep it." : "Leave empty to keep the stored token, if one is set.";
  }
  return <TextField label={label} type="password" value={value} onInput={onInput} hint={hint} required={kind === "vintrel" && !editing} autocomplete="new-password" />;
}

export interface ChannelDialogProps {
  ctx: PageContext;
  // The organization whose channel it is; empty for the server's own.
  scope: string;
  channel: AlertChannel | null;
  // Whether the caller may let a channel reach private addresses; a channel already allowed
  // to shows the switch anyway, so it can be turned off.
  trusted: boolean;
  onClose: () => void;
}

export function ChannelDialog({ ctx, scope, channel, trusted, onClose }: ChannelDialogProps) {
  const [form, setForm] = useState<ChannelBody>(channel === null ? blank : editable(channel));
  const set = (change: Partial<ChannelBody>) => setForm({ ...form, ...change });
  // The address is hidden only while the kind is the stored one; another kind needs its own.
  const hiddenTarget = channel !== null && channel.kind !== "email" && form.kind === channel.kind ? channel.preview : "";
  const save = async () => {
    try {
      await (channel === null ? api.createChannel(scope, form) : api.updateChannel(scope, channel.id, form));
      confirmed(`Saved ${form.name.trim() || kindLabels[form.kind]}.`);
      onClose();
      ctx.redraw();
    } catch (err) {
      showError(err);
    }
  };
  const kindChoices = Object.entries(kindLabels).map(([value, label]) => ({ value, label }));
  return (
    <Dialog title={channel === null ? "Add channel" : `Edit ${channel.name}`} onClose={onClose} form wide>
      <Form onSubmit={() => void save()}>
        <SelectField label="Kind" value={form.kind} choices={kindChoices} onChange={(kind) => set({ kind: kind as ChannelKind, target: kind === channel?.kind ? channel.target : "" })} />
        <TextField label="Name" value={form.name} onInput={(name) => set({ name })} hint="The kind when left empty." />
        <TargetField kind={form.kind} value={form.target} onInput={(target) => set({ target })} stored={hiddenTarget} />
        {form.kind === "webhook" && <SelectField label="Format" value={form.format} choices={formats} onChange={(format) => set({ format })} />}
        {form.kind === "topic" && <TextField label="Topic" value={form.topic} onInput={(topic) => set({ topic })} hint="1 to 64 letters, digits, - or _." required />}
        {(form.kind === "vintrel" || form.kind === "topic") && (
          <TokenField kind={form.kind} value={form.token} onInput={(token) => set({ token })} editing={channel !== null && channel.kind === form.kind} />
        )}
        {form.kind === "vintrel" && <TextField label="Escalation policy" value={form.policy} onInput={(policy) => set({ policy })} hint="Optional." />}
        {form.kind !== "email" && (trusted || channel?.allowPrivate === true) && (
          <Checkbox label="May send to private addresses (like a service on your home network)" checked={form.allowPrivate} onChange={(allowPrivate) => set({ allowPrivate })} />
        )}
        <Checkbox label="Send alerts to this channel" checked={form.enabled} onChange={(enabled) => set({ enabled })} />
        <button type="submit">Save channel</button>
      </Form>
    </Dialog>
  );
}
