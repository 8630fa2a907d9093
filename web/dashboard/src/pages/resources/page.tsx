// The Resources page: the organization's mappings split into websites and ports, with status,
// address, edge, targets and traffic, and the actions on each.

import { useState } from "preact/hooks";
import * as api from "../../api";
import type { PageContext, PageProps } from "../../frame/registry";
import { byEdgeAddressPort, inputOf, isHostBased, isProtected, isWebProto, publicAddress, shareable, statusWord } from "../../mappings";
import type { MappingView, OrgState } from "../../types";
import { bytes, Sparkline } from "../../ui/chart";
import { confirmAction } from "../../ui/confirm";
import { SelectField } from "../../ui/fields";
import { confirmed, showError } from "../../ui/notice";
import { Table, type Column } from "../../ui/table";
import { ShareDialog } from "./share";
import { TrafficDialog } from "./traffic";
import { ResourceWizard } from "./wizard";

export type History = Record<string, number[]>;

type Open =
  | { kind: "add" }
  | { kind: "edit"; m: MappingView }
  | { kind: "share"; m: MappingView }
  | { kind: "traffic"; id: string };

// Kept until the page reloads.
let tagFilter = "";

const noHistory: History = Object.freeze({});

// Enough to scroll through, few enough that a refresh of an organization with a thousand
// mappings lays out and paints quickly.
const rowsPerPage = 100;

export const loadResources = async (ctx: PageContext): Promise<History> =>
  (await api.trafficHistory(ctx.orgId)) ?? noHistory;

async function act(work: () => Promise<unknown>, done: string, ctx: PageContext) {
  try {
    await work();
    confirmed(done);
    ctx.redraw();
  } catch (err) {
    showError(err);
  }
}

function Actions({ m, ctx, open }: { m: MappingView; ctx: PageContext; open: (o: Open) => void }) {
  const web = isWebProto(m.proto) && isProtected(m.auth);
  const toggle = () => act(() => api.updateMapping(ctx.orgId, m.id, { ...inputOf(m), enabled: !m.enabled }), m.enabled ? `Paused ${m.name}.` : `Enabled ${m.name}.`, ctx);
  const revoke = async () => {
    if (await confirmAction("Sign out visitors", `Sign out everyone signed in to ${m.name}?`, "Sign out visitors")) {
      await act(() => api.revokeVisitors(ctx.orgId, m.id), `Visitors of ${m.name} are signed out.`, ctx);
    }
  };
  const close = async () => {
    if (await confirmAction("Close resource", `Close ${m.name} (${publicAddress(m)})? It stops being served and its share links are deleted.`, "Close resource")) {
      await act(() => api.deleteMapping(ctx.orgId, m.id), `Closed ${m.name}.`, ctx);
    }
  };
  return (
    <div class="row-actions">
      <button type="button" class="secondary" aria-label={`Traffic of ${m.name}`} onClick={() => open({ kind: "traffic", id: m.id })}>Traffic</button>
      <button type="button" class="secondary" aria-label={`Edit ${m.name}`} onClick={() => open({ kind: "edit", m })}>Edit</button>
      <button type="button" class="secondary" aria-label={`${m.enabled ? "Pause" : "Enable"} ${m.name}`} onClick={() => void toggle()}>{m.enabled ? "Pause" : "Enable"}</button>
      {shareable(m) && <button type="button" class="secondary" aria-label={`Share ${m.name}`} onClick={() => open({ kind: "share", m })}>Share</button>}
      {web && <button type="button" class="secondary" aria-label={`Sign out visitors of ${m.name}`} onClick={() => void revoke()}>Sign out visitors</button>}
      <button type="button" class="danger" aria-label={`Close ${m.name}`} onClick={() => void close()}>Close</button>
    </div>
  );
}

function columns(state: OrgState, history: History, ctx: PageContext, open: (o: Open) => void): Column<MappingView>[] {
  const edgeName = (id: string) => (state.edges ?? []).find((e) => e.id === id)?.name ?? id;
  const siteName = (id: string) => (state.sites ?? []).find((s) => s.id === id)?.name ?? id;
  return [
    { header: "Name", cell: (m) => <><span class="name">{m.name}</span>{(m.tags ?? []).map((t) => <span key={t} class="tag">{t}</span>)}</> },
    { header: "Status", cell: (m) => { const w = statusWord(m); return <span class={`badge ${w.toLowerCase()}`} title={m.status.error || undefined}>{w}</span>; } },
    { header: "Public address", cell: (m) => publicAddress(m) },
    { header: "Edge", cell: (m) => edgeName(m.edgeId) },
    {
      header: "Targets",
      cell: (m) => m.redirectTo ? `redirect to ${m.redirectTo}` : (
        <ul class="targets">
          {(m.targets ?? []).map((t, i) => {
            const h = m.status.targets?.[i];
            const health = h === undefined ? "" : h.healthy ? ", healthy" : `, unhealthy${h.detail ? ": " + h.detail : ""}`;
            return <li key={i}>{`${t.host}:${t.port} `}<small>{`on ${siteName(t.siteId)}${health}`}</small></li>;
          })}
        </ul>
      ),
    },
    {
      header: "Traffic",
      cell: (m) => (
        <div class="traffic">
          <Sparkline values={history[m.id] ?? []} label={`Traffic of ${m.name} over 24 hours`} />
          <small>{`${m.total.conns} conns, ${bytes(m.total.bytesIn + m.total.bytesOut)}`}</small>
        </div>
      ),
    },
    { header: "Actions", cell: (m) => <Actions m={m} ctx={ctx} open={open} /> },
  ];
}

export function ResourcesPage({ ctx, data }: PageProps<History>) {
  const state = ctx.state!;
  const [open, setOpen] = useState<Open | null>(null);
  const [filter, setFilter] = useState(tagFilter);
  const all = state.mappings ?? [];
  const tags = [...new Set(all.flatMap((m) => m.tags ?? []))].sort();
  const shown = all.filter((m) => filter === "" || (m.tags ?? []).includes(filter)).sort(byEdgeAddressPort);
  const cols = columns(state, data, ctx, setOpen);
  // Everything a row shows; kept answers keep the identity of what did not change.
  const sig = (m: MappingView) => [m, data[m.id], state.edges, state.sites];
  const needsUrl = state.dashboardUrl === "" && all.some((m) => isWebProto(m.proto) && isProtected(m.auth));
  const done = () => {
    setOpen(null);
    ctx.redraw();
  };
  return (
    <>
      {needsUrl && <p class="notice warn" role="status">Some resources ask visitors to sign in, but the dashboard URL setting is empty: set it in the server settings so the edges can send visitors here.</p>}
      <div class="toolbar">
        <button type="button" onClick={() => setOpen({ kind: "add" })}>Add resource</button>
        <button type="button" class="secondary" onClick={() => setOpen({ kind: "traffic", id: "all" })}>Traffic overview</button>
        {tags.length > 0 && (
          <SelectField label="Tag" value={filter} choices={[{ value: "", label: "All tags" }, ...tags.map((t) => ({ value: t, label: t }))]} onChange={(v) => { tagFilter = v; setFilter(v); }} />
        )}
      </div>
      <Table caption="Websites" rows={shown.filter((m) => isHostBased(m.proto))} rowKey={(m) => m.id} rowSig={sig} columns={cols} pageSize={rowsPerPage} empty="No websites yet." />
      <Table caption="Ports" rows={shown.filter((m) => !isHostBased(m.proto))} rowKey={(m) => m.id} rowSig={sig} columns={cols} pageSize={rowsPerPage} empty="No ports yet." />
      {open?.kind === "add" && <ResourceWizard orgId={ctx.orgId} state={state} editing={null} onClose={() => setOpen(null)} onDone={done} />}
      {open?.kind === "edit" && <ResourceWizard orgId={ctx.orgId} state={state} editing={open.m} onClose={() => setOpen(null)} onDone={done} />}
      {open?.kind === "share" && <ShareDialog orgId={ctx.orgId} mapping={open.m} onClose={() => setOpen(null)} />}
      {open?.kind === "traffic" && <TrafficDialog orgId={ctx.orgId} id={open.id} onClose={() => setOpen(null)} />}
    </>
  );
}
