// A relay's deliverability: the checklist from its edge's last check, and when the edge
// reported delivery results, the last day's counts, the recipient domains with most deferred
// and refused messages, and the latest problems.

import type { Finding, MailEgressView, MailOutcomes } from "../../types";
import { when } from "../../ui/audit";
import { Dialog } from "../../ui/dialog";
import { Table } from "../../ui/table";

const troubledShown = 15;
const problemsShown = 5;

const badgeOf: Record<string, string> = { pass: "listening", warn: "degraded", fail: "error" };

function Findings({ findings }: { findings: Finding[] }) {
  return (
    <Table caption="Findings" rows={findings} rowKey={(f) => f.id} empty="Nothing was checked." columns={[
      { header: "Check", cell: (f) => (f.domain ? `${f.label} (${f.domain})` : f.label) },
      { header: "Status", cell: (f) => <span class={`badge ${badgeOf[f.status] ?? "paused"}`}>{f.status}</span> },
      { header: "Found", cell: (f) => f.detail },
      { header: "What to do", cell: (f) => f.hint ?? "" },
    ]} />
  );
}

function Outcomes({ o }: { o: MailOutcomes }) {
  const troubled = Object.entries(o.byDomain ?? {})
    .map(([domain, c]) => ({ domain, ...c }))
    .filter((d) => d.deferred + d.failed > 0)
    .sort((a, b) => b.deferred + b.failed - (a.deferred + a.failed) || a.domain.localeCompare(b.domain))
    .slice(0, troubledShown);
  return (
    <>
      <h3>Delivery since {when(o.since)}</h3>
      <p>{`${o.delivered} delivered, ${o.deferred} deferred, ${o.failed} refused.`}</p>
      <Table caption="Recipient domains with most deferred and refused messages" rows={troubled} rowKey={(d) => d.domain} empty="No recipient domain deferred or refused mail." columns={[
        { header: "Domain", cell: (d) => d.domain },
        { header: "Delivered", cell: (d) => d.delivered },
        { header: "Deferred", cell: (d) => d.deferred },
        { header: "Refused", cell: (d) => d.failed },
      ]} />
      <Table caption="Latest problems" rows={(o.recent ?? []).slice(0, problemsShown)} rowKey={(p) => `${p.time} ${p.domain} ${p.code} ${p.text}`} empty="No problems." columns={[
        { header: "Time", cell: (p) => when(p.time) },
        { header: "Domain", cell: (p) => p.domain },
        { header: "Code", cell: (p) => p.code },
        { header: "Answer", cell: (p) => p.text },
      ]} />
    </>
  );
}

export function DeliverabilityDialog({ relay, onClose }: { relay: MailEgressView; onClose: () => void }) {
  const check = relay.check ?? null;
  return (
    <Dialog title={`Deliverability of ${relay.name}`} onClose={onClose} wide>
      {check === null ? (
        <p>The edge has not checked this relay yet.</p>
      ) : (
        <>
          <p>Checked by the edge at {when(check.checkedAt)}.</p>
          <Findings findings={relay.findings ?? []} />
          {check.outcomes && <Outcomes o={check.outcomes} />}
        </>
      )}
    </Dialog>
  );
}
