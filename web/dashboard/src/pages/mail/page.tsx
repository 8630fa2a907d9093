// The Mail egress page: the organization's relays with their status and deliverability, and
// below them the DKIM keys and the DMARC reports.

import { useState } from "preact/hooks";
import * as api from "../../api";
import type { PageContext, PageProps } from "../../frame/registry";
import type { DkimKey, DmarcDomain, MailEgressView } from "../../types";
import { act } from "../../ui/act";
import { confirmAction } from "../../ui/confirm";
import { Table } from "../../ui/table";
import { DeliverabilityDialog } from "./deliverability";
import { DkimKeys } from "./dkim";
import { DmarcReports } from "./dmarc";
import { RelayDialog } from "./relay_form";
import { delivery, inputOf, relayStatus } from "./relays";

interface MailData {
  keys: DkimKey[];
  dmarc: DmarcDomain[];
}

export const loadMail = async (ctx: PageContext): Promise<MailData> => {
  const [keys, dmarc] = await Promise.all([api.dkimKeys(ctx.orgId), api.dmarcDomains(ctx.orgId)]);
  return { keys: keys ?? [], dmarc: dmarc ?? [] };
};

type Open = { kind: "add" } | { kind: "edit" | "deliverability"; relay: MailEgressView };

function Status({ r }: { r: MailEgressView }) {
  const word = relayStatus(r);
  return (
    <>
      <span class={`badge ${word.toLowerCase()}`}>{word}</span>
      {word === "Error" && <span class="hint"> {r.status}</span>}
    </>
  );
}

function Actions({ ctx, r, open }: { ctx: PageContext; r: MailEgressView; open: (o: Open) => void }) {
  const toggle = () =>
    act(() => api.updateMailEgress(ctx.orgId, r.id, { ...inputOf(r), enabled: !r.enabled }), r.enabled ? `Paused ${r.name}.` : `Enabled ${r.name}.`, ctx);
  const remove = async () => {
    if (await confirmAction("Remove mail relay", `Remove ${r.name}? Its site stops accepting mail on ${r.listen}.`, "Remove relay")) {
      await act(() => api.deleteMailEgress(ctx.orgId, r.id), `Removed ${r.name}.`, ctx);
    }
  };
  return (
    <div class="row-actions">
      <button type="button" class="secondary" aria-label={`Deliverability of ${r.name}`} onClick={() => open({ kind: "deliverability", relay: r })}>Deliverability</button>
      <button type="button" class="secondary" aria-label={`Edit ${r.name}`} onClick={() => open({ kind: "edit", relay: r })}>Edit</button>
      <button type="button" class="secondary" aria-label={`${r.enabled ? "Pause" : "Enable"} ${r.name}`} onClick={() => void toggle()}>{r.enabled ? "Pause" : "Enable"}</button>
      <button type="button" class="danger" aria-label={`Remove ${r.name}`} onClick={() => void remove()}>Remove</button>
    </div>
  );
}

export function MailPage({ ctx, data }: PageProps<MailData>) {
  const state = ctx.state!;
  const [open, setOpen] = useState<Open | null>(null);
  const siteName = (id: string) => (state.sites ?? []).find((s) => s.id === id)?.name ?? id;
  const edgeName = (id: string) => (state.edges ?? []).find((e) => e.id === id)?.name ?? id;
  const relays = state.mailEgress ?? [];
  // The dialog follows the relay as refreshes bring news of it.
  const current = (r: MailEgressView) => relays.find((x) => x.id === r.id) ?? r;
  return (
    <>
      <div class="toolbar">
        <button type="button" onClick={() => setOpen({ kind: "add" })}>Add mail relay</button>
      </div>
      <Table caption="Mail relays" rows={relays} rowKey={(r) => r.id} empty="No mail relays yet." columns={[
        { header: "Name", cell: (r) => r.name },
        { header: "Status", cell: (r) => <Status r={r} /> },
        { header: "Listens on", cell: (r) => `${r.listen} at ${siteName(r.siteId)}` },
        { header: "Sends from", cell: (r) => `${r.sourceIp} on ${edgeName(r.edgeId)}` },
        { header: "HELO name", cell: (r) => r.heloName },
        { header: "Delivery", cell: (r) => delivery(r) },
        { header: "Actions", cell: (r) => <Actions ctx={ctx} r={r} open={setOpen} /> },
      ]} />
      <DkimKeys ctx={ctx} keys={data.keys} />
      <DmarcReports ctx={ctx} domains={data.dmarc} />
      {open?.kind === "add" && <RelayDialog ctx={ctx} relay={null} onClose={() => setOpen(null)} />}
      {open?.kind === "edit" && <RelayDialog ctx={ctx} relay={open.relay} onClose={() => setOpen(null)} />}
      {open?.kind === "deliverability" && <DeliverabilityDialog relay={current(open.relay)} onClose={() => setOpen(null)} />}
    </>
  );
}
