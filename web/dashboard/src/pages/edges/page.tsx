// The Edges page (server administrators): each edge with its online state, endpoint, reported
// addresses, agent version and allowed organizations, and the actions on it; adding an edge
// shows the command that starts its agent.

import { useState } from "preact/hooks";
import * as api from "../../api";
import type { PageContext, PageProps } from "../../frame/registry";
import type { Edge, Org } from "../../types";
import { confirmAction } from "../../ui/confirm";
import { Copyable } from "../../ui/copyable";
import { Dialog } from "../../ui/dialog";
import { Checkbox, Form, TextField } from "../../ui/fields";
import { confirmed, showError } from "../../ui/notice";
import { Table } from "../../ui/table";
import { UpdateDialog } from "../../ui/update";
import { AgentVersion } from "../../ui/version";
import { latestReleases, type Versions } from "../../versions";

export interface EdgesData {
  edges: Edge[];
  orgs: Org[];
  latest: Versions;
}

// While an agent update is pending the page is drawn again at every refresh, so the new
// version shows once the agent reports it.
let updating = false;

export const edgesRefresh = () => updating;

export const loadEdges = async (ctx: PageContext): Promise<EdgesData> => {
  const [edges, orgs] = await Promise.all([api.edges(), api.orgs()]);
  updating = (edges ?? []).some((e) => e.updatePending);
  return { edges: edges ?? [], orgs: orgs ?? [], latest: latestReleases(ctx.redraw) };
};

// The edge agent listens for the tunnel on the port of the edge's endpoint.
export function edgeCommand(dashboardUrl: string, edge: Edge): string {
  const server = dashboardUrl !== "" ? dashboardUrl : location.origin;
  const port = (edge.tunnelAddr ?? "").split(":").pop() ?? "";
  return `strovane -lanterfell ${server} -token ${edge.token ?? ""} -tunnel :${port} -docker`;
}

type Open = { kind: "add" } | { kind: "edit" | "command" | "update"; edge: Edge };

function CommandDialog({ edge, dashboardUrl, onClose }: { edge: Edge; dashboardUrl: string; onClose: () => void }) {
  return (
    <Dialog title={`Start the agent of ${edge.name}`} onClose={onClose}>
      <p>Run this on the edge machine:</p>
      <Copyable label="Edge agent command line" text={edgeCommand(dashboardUrl, edge)} copyLabel="Copy command" />
    </Dialog>
  );
}

function EditDialog({ ctx, edge, orgs, onClose }: { ctx: PageContext; edge: Edge | null; orgs: Org[]; onClose: () => void }) {
  const [name, setName] = useState(edge?.name ?? "");
  const [endpoint, setEndpoint] = useState(edge?.tunnelAddr ?? "");
  const [allowed, setAllowed] = useState<string[]>(edge?.orgIds ?? []);
  const [made, setMade] = useState<Edge | null>(null);
  const save = async () => {
    const body = { name, tunnelAddr: endpoint.trim(), orgIds: allowed };
    try {
      if (edge === null) {
        setMade(await api.createEdge(body));
      } else {
        await api.updateEdge(edge.id, body);
        confirmed(`Saved ${name.trim()}.`);
        onClose();
      }
      ctx.redraw();
    } catch (err) {
      showError(err);
    }
  };
  if (made !== null) {
    return <CommandDialog edge={made} dashboardUrl={ctx.me.dashboardUrl} onClose={onClose} />;
  }
  const toggle = (id: string, on: boolean) => setAllowed(on ? [...allowed, id] : allowed.filter((a) => a !== id));
  return (
    <Dialog title={edge === null ? "Add edge" : `Edit ${edge.name}`} onClose={onClose} form>
      <Form onSubmit={() => void save()}>
        <TextField label="Name" value={name} onInput={setName} required />
        <TextField label="WireGuard endpoint" value={endpoint} onInput={setEndpoint} placeholder="edge.example.com:51820" hint="The edge's public address and UDP port." required />
        <fieldset>
          <legend>Allowed organizations</legend>
          <small class="hint">None chosen opens the edge to every organization.</small>
          {orgs.map((o) => (
            <Checkbox key={o.id} label={o.name} checked={allowed.includes(o.id)} onChange={(on) => toggle(o.id, on)} />
          ))}
        </fieldset>
        <button type="submit">{edge === null ? "Add edge" : "Save"}</button>
      </Form>
    </Dialog>
  );
}

export function EdgesPage({ ctx, data }: PageProps<EdgesData>) {
  const [open, setOpen] = useState<Open | null>(null);
  const latest = data.latest["strovane"] ?? "";
  const orgName = (id: string) => data.orgs.find((o) => o.id === id)?.name ?? id;
  const update = async (e: Edge) => {
    try {
      await api.updateEdgeAgent(e.id);
      setOpen({ kind: "update", edge: e });
    } catch (err) {
      showError(err);
    }
  };
  const remove = async (e: Edge) => {
    if (await confirmAction("Delete edge", `Delete ${e.name}? Every resource, domain and local site on it is removed.`, "Delete edge")) {
      try {
        await api.deleteEdge(e.id);
        confirmed(`Deleted ${e.name}.`);
        ctx.redraw();
      } catch (err) {
        showError(err);
      }
    }
  };
  const version = (e: Edge) => (
    <AgentVersion name={e.name} version={e.version} latest={latest} updating={Boolean(e.updatePending)} autoUpdate={Boolean(e.autoUpdate)} onUpdate={() => void update(e)} />
  );
  return (
    <>
      <div class="toolbar">
        <button type="button" onClick={() => setOpen({ kind: "add" })}>Add edge</button>
      </div>
      <Table
        caption="Edges"
        rows={data.edges}
        rowKey={(e) => e.id}
        empty="No edges yet."
        columns={[
          { header: "Name", cell: (e) => <span class="name">{e.name}</span> },
          { header: "State", cell: (e) => (e.online ? <span class="badge listening">Online</span> : <span class="badge down">Offline</span>) },
          { header: "Endpoint", cell: (e) => e.tunnelAddr ?? "" },
          { header: "Addresses", cell: (e) => (e.ips ?? []).join(", ") || "none reported" },
          { header: "Version", cell: version },
          { header: "Organizations", cell: (e) => ((e.orgIds ?? []).length === 0 ? "All" : (e.orgIds ?? []).map(orgName).join(", ")) },
          {
            header: "Actions",
            cell: (e) => (
              <div class="row-actions">
                <button type="button" class="secondary" aria-label={`Edit ${e.name}`} onClick={() => setOpen({ kind: "edit", edge: e })}>Edit</button>
                <button type="button" class="secondary" aria-label={`Show command of ${e.name}`} onClick={() => setOpen({ kind: "command", edge: e })}>Show command</button>
                <button type="button" class="danger" aria-label={`Delete ${e.name}`} onClick={() => void remove(e)}>Delete</button>
              </div>
            ),
          },
        ]}
      />
      {open?.kind === "add" && <EditDialog ctx={ctx} edge={null} orgs={data.orgs} onClose={() => setOpen(null)} />}
      {open?.kind === "edit" && <EditDialog ctx={ctx} edge={open.edge} orgs={data.orgs} onClose={() => setOpen(null)} />}
      {open?.kind === "command" && <CommandDialog edge={open.edge} dashboardUrl={ctx.me.dashboardUrl} onClose={() => setOpen(null)} />}
      {open?.kind === "update" && <UpdateDialog title={`Updating ${open.edge.name}`} poll={() => api.edgeUpdateLog(open.edge.id)} onClose={() => { setOpen(null); ctx.redraw(); }} />}
    </>
  );
}
