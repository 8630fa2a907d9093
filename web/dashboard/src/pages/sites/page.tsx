// The Sites page: each site with its online state, kind, edges, agent version and what it
// found, and the actions on it; adding a site shows the command that starts its agent.

import { useState } from "preact/hooks";
import * as api from "../../api";
import type { PageContext, PageProps } from "../../frame/registry";
import type { Site } from "../../types";
import { confirmAction } from "../../ui/confirm";
import { Dialog } from "../../ui/dialog";
import { Form, SelectField, TextField } from "../../ui/fields";
import { confirmed, showError } from "../../ui/notice";
import { Table } from "../../ui/table";
import { AgentVersion } from "../../ui/version";
import { latestReleases, type Versions } from "../../versions";
import { CommandDialog, InventoryDialog, SiteUpdateDialog, SSHDialog } from "./dialogs";

export const loadSites = async (ctx: PageContext): Promise<Versions> => latestReleases(ctx.redraw);

type Open =
  | { kind: "add" }
  | { kind: "edit"; site: Site }
  | { kind: "command" | "inventory" | "ssh" | "update"; site: Site };

let tagFilter = "";

function EditDialog({ ctx, site, onClose }: { ctx: PageContext; site: Site | null; onClose: () => void }) {
  const [name, setName] = useState(site?.name ?? "");
  const [tags, setTags] = useState((site?.tags ?? []).join(", "));
  const [made, setMade] = useState<Site | null>(null);
  const save = async () => {
    try {
      if (site === null) {
        setMade(await api.createSite(ctx.orgId, name));
      } else {
        await api.updateSite(ctx.orgId, site.id, name, tags.split(",").map((t) => t.trim()).filter((t) => t !== ""));
        confirmed(`Saved ${name.trim()}.`);
        onClose();
      }
      ctx.redraw();
    } catch (err) {
      showError(err);
    }
  };
  if (made !== null) {
    return <CommandDialog site={made} dashboardUrl={ctx.state!.dashboardUrl} onClose={onClose} />;
  }
  return (
    <Dialog title={site === null ? "Add site" : `Edit ${site.name}`} onClose={onClose} form>
      <Form onSubmit={() => void save()}>
        <TextField label="Name" value={name} onInput={setName} required />
        {site !== null && <TextField label="Tags" value={tags} onInput={setTags} hint="Separated by commas." />}
        <button type="submit">{site === null ? "Add site" : "Save"}</button>
      </Form>
    </Dialog>
  );
}

export function SitesPage({ ctx, data }: PageProps<Versions>) {
  const state = ctx.state!;
  const [open, setOpen] = useState<Open | null>(null);
  const [filter, setFilter] = useState(tagFilter);
  const sites = state.sites ?? [];
  const tags = [...new Set(sites.flatMap((s) => s.tags ?? []))].sort();
  const edgeName = (id: string) => (state.edges ?? []).find((e) => e.id === id)?.name ?? id;
  const latest = data["pellix"] ?? "";
  const update = async (s: Site) => {
    try {
      await api.updateSiteAgent(ctx.orgId, s.id);
      setOpen({ kind: "update", site: s });
    } catch (err) {
      showError(err);
    }
  };
  const remove = async (s: Site) => {
    if (await confirmAction("Delete site", `Delete ${s.name}? Targets on it are removed, and resources left without a target are closed.`, "Delete site")) {
      try {
        await api.deleteSite(ctx.orgId, s.id);
        confirmed(`Deleted ${s.name}.`);
        ctx.redraw();
      } catch (err) {
        showError(err);
      }
    }
  };
  const version = (s: Site) => {
    if (s.local) {
      return "edge's agent";
    }
    return <AgentVersion name={s.name} version={s.version} latest={latest} updating={Boolean(s.updateId)} autoUpdate={Boolean(s.autoUpdate)} onUpdate={() => void update(s)} />;
  };
  return (
    <>
      <div class="toolbar">
        <button type="button" onClick={() => setOpen({ kind: "add" })}>Add site</button>
        {tags.length > 0 && (
          <SelectField label="Tag" value={filter} choices={[{ value: "", label: "All tags" }, ...tags.map((t) => ({ value: t, label: t }))]} onChange={(v) => { tagFilter = v; setFilter(v); }} />
        )}
      </div>
      <Table
        caption="Sites"
        rows={sites.filter((s) => filter === "" || (s.tags ?? []).includes(filter))}
        rowKey={(s) => s.id}
        empty="No sites yet."
        columns={[
          { header: "Name", cell: (s) => <><span class="name">{s.name}</span>{(s.tags ?? []).map((t) => <span key={t} class="tag">{t}</span>)}</> },
          { header: "State", cell: (s) => (state.online?.[s.id] ? <span class="badge listening">Online</span> : <span class="badge down">Offline</span>) },
          { header: "Kind", cell: (s) => (s.local ? "This machine" : "Agent") },
          { header: "Edges", cell: (s) => (s.local ? edgeName(s.edgeId ?? "") : (s.connected ?? []).map(edgeName).join(", ") || "none") },
          { header: "Version", cell: version },
          {
            header: "Actions",
            cell: (s) => (
              <div class="row-actions">
                <button type="button" class="secondary" aria-label={`Found on ${s.name}`} onClick={() => setOpen({ kind: "inventory", site: s })}>Containers and services</button>
                <button type="button" class="secondary" aria-label={`SSH to ${s.name}`} onClick={() => setOpen({ kind: "ssh", site: s })}>SSH</button>
                {!s.local && (
                  <>
                    <button type="button" class="secondary" aria-label={`Edit ${s.name}`} onClick={() => setOpen({ kind: "edit", site: s })}>Edit</button>
                    <button type="button" class="secondary" aria-label={`Show command of ${s.name}`} onClick={() => setOpen({ kind: "command", site: s })}>Show command</button>
                    <button type="button" class="danger" aria-label={`Delete ${s.name}`} onClick={() => void remove(s)}>Delete</button>
                  </>
                )}
              </div>
            ),
          },
        ]}
      />
      {open?.kind === "add" && <EditDialog ctx={ctx} site={null} onClose={() => setOpen(null)} />}
      {open?.kind === "edit" && <EditDialog ctx={ctx} site={open.site} onClose={() => setOpen(null)} />}
      {open?.kind === "command" && <CommandDialog site={open.site} dashboardUrl={state.dashboardUrl} onClose={() => setOpen(null)} />}
      {open?.kind === "inventory" && <InventoryDialog orgId={ctx.orgId} site={open.site} onClose={() => setOpen(null)} />}
      {open?.kind === "ssh" && <SSHDialog orgId={ctx.orgId} state={state} site={open.site} onClose={() => setOpen(null)} onDone={() => { setOpen(null); ctx.redraw(); }} />}
      {open?.kind === "update" && <SiteUpdateDialog orgId={ctx.orgId} site={open.site} onClose={() => { setOpen(null); ctx.redraw(); }} />}
    </>
  );
}
