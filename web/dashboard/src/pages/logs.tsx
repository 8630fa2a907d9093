// The Logs page: the access and audit logs of the organization, newest first, 200 entries a
// load, with older entries loaded on request until an empty answer ends the list. The access
// log has a search (applied on Enter) and filters by resource or relay, status class and result.

import { useEffect, useId, useState } from "preact/hooks";
import * as api from "../api";
import type { PageContext, PageProps } from "../frame/registry";
import type { AccessEntry, AuditEntry, LogQuery } from "../types";
import { Form, SelectField, TextField } from "../ui/fields";
import { showError } from "../ui/notice";
import { AuditTable, when } from "../ui/audit";
import { Table } from "../ui/table";

type Entry = AccessEntry | AuditEntry;

interface LogsData {
  query: LogQuery;
  rows: Entry[];
}

const pageSize = 200;

// Kept across draws so a refresh shows the same selection.
let query: LogQuery = { kind: "access", q: "", mapping: "", status: "", result: "" };
// Once older entries are on screen a refresh would drop them, so it waits.
let pagedBack = false;

export const logsRefresh = () => !pagedBack;

export const loadLogs = async (ctx: PageContext): Promise<LogsData> => {
  const shown = { ...query };
  const rows = (await api.orgLogs<Entry>(ctx.orgId, shown, 0)) ?? [];
  pagedBack = false;
  return { query: shown, rows };
};

const results = ["denied", "auth-required", "login", "mail", "mail-failed", "mail-refused", "no-target"];
const fine = new Set(["allowed", "connection", "bypass", "login", "logout", "mail"]);

function AccessTable({ ctx, rows }: { ctx: PageContext; rows: AccessEntry[] }) {
  const state = ctx.state!;
  const names = new Map<string, string>([...(state.mappings ?? []), ...(state.mailEgress ?? [])].map((m) => [m.id, m.name]));
  return (
    <Table caption="Access log" rows={rows} rowKey={(e) => String(e.id)} empty="No entries." columns={[
      { header: "Time", cell: (e) => when(e.time) },
      { header: "Resource", cell: (e) => names.get(e.mapping) ?? e.mapping },
      { header: "From", cell: (e) => e.remote },
      { header: "Request", cell: (e) => [e.method, e.host, e.path].filter((p) => p).join(" ") },
      { header: "Status", cell: (e) => (e.status ? String(e.status) : "") },
      { header: "User", cell: (e) => e.user ?? "" },
      { header: "Result", cell: (e) => (e.result && !fine.has(e.result) ? <span class="badge down">{e.result}</span> : (e.result ?? "")) },
      { header: "Bytes in / out", cell: (e) => `${e.bytesIn} / ${e.bytesOut}` },
      { header: "Duration", cell: (e) => `${e.ms} ms` },
    ]} />
  );
}

function Filters({ ctx }: { ctx: PageContext }) {
  const [q, setQ] = useState(query.q);
  const state = ctx.state!;
  const choose = (change: Partial<LogQuery>) => {
    query = { ...query, ...change };
    ctx.redraw();
  };
  const sources = [...(state.mappings ?? []), ...(state.mailEgress ?? [])].map((m) => ({ value: m.id, label: m.name }));
  return (
    <Form onSubmit={() => choose({ q: q.trim() })} label="Filter the access log">
      <div class="toolbar">
        <TextField label="Search" value={q} onInput={setQ} hint="Host, path, address or user; press Enter." />
        <SelectField label="Resource or relay" value={query.mapping} choices={[{ value: "", label: "All" }, ...sources]} onChange={(mapping) => choose({ mapping })} />
        <SelectField label="Status" value={query.status} choices={[{ value: "", label: "Any" }, ...["2", "3", "4", "5"].map((c) => ({ value: c, label: `${c}xx` }))]} onChange={(status) => choose({ status })} />
        <SelectField label="Result" value={query.result} choices={[{ value: "", label: "Any" }, ...results.map((r) => ({ value: r, label: r }))]} onChange={(result) => choose({ result })} />
      </div>
    </Form>
  );
}

export function LogsPage({ ctx, data }: PageProps<LogsData>) {
  const [older, setOlder] = useState<Entry[]>([]);
  const [lastBatch, setLastBatch] = useState(data.rows.length);
  const tabs = useId();
  useEffect(() => {
    setOlder([]);
    setLastBatch(data.rows.length);
  }, [data]);
  const rows = [...data.rows, ...older];
  const loadOlder = async () => {
    try {
      const batch = (await api.orgLogs<Entry>(ctx.orgId, data.query, rows[rows.length - 1].id)) ?? [];
      pagedBack = true;
      setOlder([...older, ...batch]);
      setLastBatch(batch.length);
    } catch (err) {
      showError(err);
    }
  };
  const tab = (kind: LogQuery["kind"], label: string) => (
    <button type="button" role="tab" id={`${tabs}-${kind}`} aria-selected={data.query.kind === kind} aria-controls={`${tabs}-panel`} class={data.query.kind === kind ? "" : "secondary"} onClick={() => { query = { ...query, kind }; ctx.redraw(); }}>
      {label}
    </button>
  );
  return (
    <>
      <div role="tablist" aria-label="Log" class="toolbar">
        {tab("access", "Access")}
        {tab("audit", "Audit")}
      </div>
      <div role="tabpanel" id={`${tabs}-panel`} aria-labelledby={`${tabs}-${data.query.kind}`}>
        {data.query.kind === "access" && <Filters ctx={ctx} />}
        {data.query.kind === "access" ? <AccessTable ctx={ctx} rows={rows as AccessEntry[]} /> : <AuditTable rows={rows as AuditEntry[]} />}
        {rows.length > 0 && lastBatch === pageSize && (
          <button type="button" class="secondary" onClick={() => void loadOlder()}>Older entries</button>
        )}
        {older.length > 0 && lastBatch < pageSize && <p role="status">The end of the log.</p>}
      </div>
    </>
  );
}
