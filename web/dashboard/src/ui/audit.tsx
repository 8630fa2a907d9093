// A table of audit entries, newest first: when, who, what and on what.

import type { AuditEntry } from "../types";
import { Table } from "./table";

export const when = (t: string) => new Date(t).toLocaleString();

export function AuditTable({ rows }: { rows: AuditEntry[] }) {
  return (
    <Table caption="Audit log" rows={rows} rowKey={(e) => String(e.id)} empty="No entries." columns={[
      { header: "Time", cell: (e) => when(e.time) },
      { header: "Who", cell: (e) => e.actor },
      { header: "Action", cell: (e) => e.action },
      { header: "Detail", cell: (e) => e.detail ?? "" },
    ]} />
  );
}
