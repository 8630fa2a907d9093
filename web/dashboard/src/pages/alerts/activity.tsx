// What is wrong now and what was sent: the open alerts, oldest first, and the latest notices.

import type { AlertEvent, OpenAlert } from "../../types";
import { when } from "../../ui/audit";
import { Table } from "../../ui/table";

export function OpenAlerts({ rows }: { rows: OpenAlert[] }) {
  return (
    <Table caption="Open alerts" rows={rows} rowKey={(a) => a.key} empty="Nothing is wrong right now." columns={[
      { header: "Name", cell: (a) => a.name },
      { header: "Kind", cell: (a) => a.kind },
      { header: "Problem", cell: (a) => a.message },
      { header: "Since", cell: (a) => when(a.since) },
      { header: "State", cell: (a) => (a.fired ? <span class="badge down">Sent</span> : <span class="badge waiting">Waiting</span>) },
    ]} />
  );
}

export function AlertHistory({ rows }: { rows: AlertEvent[] }) {
  return (
    <Table caption="History" rows={rows} rowKey={(e) => String(e.id)} empty="No alerts were sent yet." columns={[
      { header: "Time", cell: (e) => when(e.time) },
      { header: "Status", cell: (e) => <span class={`badge ${e.status === "resolved" ? "listening" : "down"}`}>{e.status}</span> },
      { header: "Name", cell: (e) => e.name },
      { header: "Problem", cell: (e) => e.message },
    ]} />
  );
}
