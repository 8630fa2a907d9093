// The alert channels of an organization or of the server: where each sends, whether alerts go
// to it, and a test that shows the server's answer, whether it worked or why it did not.

import { useState } from "preact/hooks";
import * as api from "../../api";
import type { PageContext } from "../../frame/registry";
import type { AlertChannel } from "../../types";
import { act } from "../../ui/act";
import { confirmAction } from "../../ui/confirm";
import { confirmed, showError } from "../../ui/notice";
import { Table } from "../../ui/table";
import { ChannelDialog, kindLabels } from "./channel_dialog";

export interface ChannelsProps {
  ctx: PageContext;
  scope: string;
  channels: AlertChannel[];
  trusted: boolean;
  emailConfigured: boolean;
}

const sendsTo = (c: AlertChannel) => (c.kind === "webhook" ? `${c.preview} (${c.format})` : c.preview);

export function Channels({ ctx, scope, channels, trusted, emailConfigured }: ChannelsProps) {
  const [open, setOpen] = useState<{ channel: AlertChannel | null } | null>(null);
  const [testing, setTesting] = useState<string[]>([]);
  const test = async (c: AlertChannel) => {
    setTesting((ids) => [...ids, c.id]);
    try {
      await api.testChannel(scope, c.id);
      confirmed(`The test alert went out through ${c.name}.`);
    } catch (err) {
      showError(err);
    } finally {
      setTesting((ids) => ids.filter((id) => id !== c.id));
    }
  };
  const remove = async (c: AlertChannel) => {
    if (await confirmAction("Delete channel", `Delete the channel ${c.name}? Alerts stop going to it.`, "Delete channel")) {
      await act(() => api.deleteChannel(scope, c.id), `Deleted ${c.name}.`, ctx);
    }
  };
  return (
    <section>
      <h2>Channels</h2>
      {!emailConfigured && <p class="hint">E-mail channels send nothing until a server administrator sets up the mail server under Settings.</p>}
      <div class="toolbar">
        <button type="button" onClick={() => setOpen({ channel: null })}>Add channel</button>
      </div>
      <Table caption="Alert channels" rows={channels} rowKey={(c) => c.id} empty="No channels: alerts go nowhere." columns={[
        { header: "Name", cell: (c) => c.name },
        { header: "Kind", cell: (c) => kindLabels[c.kind] ?? c.kind },
        { header: "Sends to", cell: sendsTo },
        { header: "Alerts", cell: (c) => (c.enabled ? <span class="badge listening">On</span> : <span class="badge paused">Off</span>) },
        {
          header: "Actions",
          cell: (c) => (
            <div class="row-actions">
              <button type="button" class="secondary" aria-label={`Test ${c.name}`} disabled={testing.includes(c.id)} onClick={() => void test(c)}>Test</button>
              <button type="button" class="secondary" aria-label={`Edit ${c.name}`} onClick={() => setOpen({ channel: c })}>Edit</button>
              <button type="button" class="danger" aria-label={`Delete ${c.name}`} onClick={() => void remove(c)}>Delete</button>
            </div>
          ),
        },
      ]} />
      {open !== null && <ChannelDialog ctx={ctx} scope={scope} channel={open.channel} trusted={trusted} onClose={() => setOpen(null)} />}
    </section>
  );
}
