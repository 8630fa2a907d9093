// The Sites page's dialogs: the agent's command line, what a site found, the SSH shortcut and
// the progress of an agent update.

import { useEffect, useState } from "preact/hooks";
import * as api from "../../api";
import { publicAddress } from "../../mappings";
import type { Container, DiscoveredService, OrgState, Site } from "../../types";
import { emptyAuth } from "../../mappings";
import { Dialog } from "../../ui/dialog";
import { Form, SelectField, TextField } from "../../ui/fields";
import { confirmed, showError } from "../../ui/notice";
import { Copyable } from "../../ui/copyable";
import { Table } from "../../ui/table";
import { UpdateDialog } from "../../ui/update";
import { siteCommand } from "./command";

export function CommandDialog({ site, dashboardUrl, onClose }: { site: Site; dashboardUrl: string; onClose: () => void }) {
  const command = siteCommand(dashboardUrl, site.token ?? "");
  return (
    <Dialog title={`Start the agent of ${site.name}`} onClose={onClose}>
      <p>Run this on a machine inside the site:</p>
      <Copyable label="Site agent command line" text={command} copyLabel="Copy command" />
    </Dialog>
  );
}

export function InventoryDialog({ orgId, site, onClose }: { orgId: string; site: Site; onClose: () => void }) {
  const [containers, setContainers] = useState<Container[]>([]);
  const [services, setServices] = useState<DiscoveredService[]>([]);
  useEffect(() => {
    api.siteContainers(orgId, site.id).then((c) => setContainers(c ?? []), showError);
    api.siteDiscovered(orgId, site.id).then((d) => setServices(d ?? []), showError);
  }, []);
  return (
    <Dialog title={`Found on ${site.name}`} onClose={onClose} wide>
      <Table caption="Containers" rows={containers} rowKey={(c) => c.id} empty="No containers reported." columns={[
        { header: "Name", cell: (c) => c.name },
        { header: "Image", cell: (c) => c.image },
        { header: "State", cell: (c) => c.state },
        { header: "Ports", cell: (c) => (c.ports ?? []).map((p) => `${p.private}${p.public ? "→" + p.public : ""}/${p.type}`).join(", ") },
      ]} />
      <Table caption="Services" rows={services} rowKey={(s) => `${s.host}:${s.port}`} empty="No services reported." columns={[
        { header: "Address", cell: (s) => `${s.host}:${s.port}` },
        { header: "Service", cell: (s) => s.service ?? "" },
        { header: "Detail", cell: (s) => s.detail ?? "" },
        { header: "Found by", cell: (s) => (s.source === "local" ? "the agent's machine" : "scan") },
      ]} />
    </Dialog>
  );
}

export function SSHDialog({ orgId, state, site, onClose, onDone }: { orgId: string; state: OrgState; site: Site; onClose: () => void; onDone: () => void }) {
  const ssh = (state.mappings ?? []).filter(
    (m) => m.proto === "tcp" && ((m.tags ?? []).includes("ssh") || (m.targets ?? []).some((t) => t.siteId === site.id && (t.port === 22 || t.port === 2222))),
  );
  const edges = state.edges ?? [];
  const [edgeId, setEdgeId] = useState(edges[0]?.id ?? "");
  const [port, setPort] = useState("");
  const [host, setHost] = useState("127.0.0.1");
  const [targetPort, setTargetPort] = useState("2222");
  const address = (edge: string, bind: string) => (bind !== "0.0.0.0" ? bind : (edges.find((e) => e.id === edge)?.ips?.[0] ?? "EDGE-ADDRESS"));
  const create = async () => {
    try {
      await api.createMapping(orgId, {
        name: `SSH to ${site.name}`, proto: "tcp", edgeId, bindIp: "0.0.0.0", port: Number(port) || 0, tags: ["ssh"],
        targets: [{ siteId: site.id, host: host.trim(), port: Number(targetPort) || 0 }], enabled: true, auth: emptyAuth(),
        rules: [], redirectHttp: false, backendHttps: false, rewriteHost: "", healthPath: "", healthSeconds: 0,
      });
      confirmed(`Created SSH to ${site.name}.`);
      onDone();
    } catch (err) {
      showError(err);
    }
  };
  return (
    <Dialog title={`SSH to ${site.name}`} onClose={onClose} form wide>
      <Table caption="SSH ports" rows={ssh} rowKey={(m) => m.id} empty="No SSH port yet." columns={[
        { header: "Name", cell: (m) => m.name },
        { header: "Address", cell: (m) => publicAddress(m) },
        { header: "Command", cell: (m) => <code>{`ssh -p ${m.port} ${address(m.edgeId, m.bindIp)}`}</code> },
      ]} />
      <Form onSubmit={() => void create()} label="New SSH port">
        <SelectField label="Edge" value={edgeId} choices={edges.map((e) => ({ value: e.id, label: e.name }))} onChange={setEdgeId} />
        <TextField label="Public port" value={port} onInput={setPort} inputMode="numeric" required />
        <TextField label="Host" value={host} onInput={setHost} />
        <TextField label="Port" value={targetPort} onInput={setTargetPort} inputMode="numeric" />
        <button type="submit">Open SSH port</button>
      </Form>
    </Dialog>
  );
}

export function SiteUpdateDialog({ orgId, site, onClose }: { orgId: string; site: Site; onClose: () => void }) {
  return <UpdateDialog title={`Updating ${site.name}`} poll={() => api.siteUpdateLog(orgId, site.id)} onClose={onClose} />;
}
