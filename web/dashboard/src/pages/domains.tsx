// The Domains page: each domain with its edge and the DNS records to create, Check DNS, adding
// and deleting.

import { useState } from "preact/hooks";
import * as api from "../api";
import type { PageProps } from "../frame/registry";
import type { Domain } from "../types";
import { confirmAction } from "../ui/confirm";
import { Form, SelectField, TextField } from "../ui/fields";
import { confirmed, failed, showError } from "../ui/notice";
import { Table } from "../ui/table";

function Records({ d }: { d: Domain }) {
  if (d.ip === "") {
    return <span>No address set: choose the edge address its DNS should point to.</span>;
  }
  return (
    <ul class="records">
      <li><code>{`${d.name} A ${d.ip}`}</code></li>
      <li><code>{`*.${d.name} A ${d.ip}`}</code></li>
    </ul>
  );
}

export function DomainsPage({ ctx }: PageProps<undefined>) {
  const state = ctx.state!;
  const edges = state.edges ?? [];
  const [name, setName] = useState("");
  const [edgeId, setEdgeId] = useState(edges[0]?.id ?? "");
  const [ip, setIp] = useState("");
  const ips = edges.find((e) => e.id === edgeId)?.ips ?? [];
  const add = async () => {
    try {
      const d = await api.addDomain(ctx.orgId, { name, edgeId, ip });
      confirmed(`Added ${d.name}.`);
      setName("");
      ctx.redraw();
    } catch (err) {
      showError(err);
    }
  };
  const check = async (d: Domain) => {
    try {
      const r = await api.checkDomain(ctx.orgId, d.id);
      if (r.error) {
        failed(`${d.name}: ${r.error}`);
      } else if (r.matches) {
        confirmed(`${d.name} resolves to ${(r.resolved ?? []).join(", ")}, as it should.`);
      } else {
        failed(`${d.name} resolves to ${(r.resolved ?? []).join(", ")}, not to the edge's address.`);
      }
    } catch (err) {
      showError(err);
    }
  };
  const remove = async (d: Domain) => {
    if (await confirmAction("Delete domain", `Delete ${d.name}? Existing resources under it stay, but no new ones can use it.`, "Delete domain")) {
      try {
        await api.deleteDomain(ctx.orgId, d.id);
        confirmed(`Deleted ${d.name}.`);
        ctx.redraw();
      } catch (err) {
        showError(err);
      }
    }
  };
  const edgeName = (id: string) => edges.find((e) => e.id === id)?.name ?? "none";
  return (
    <>
      <Table
        caption="Domains"
        rows={state.domains ?? []}
        rowKey={(d) => d.id}
        empty="No domains yet."
        columns={[
          { header: "Domain", cell: (d) => d.name },
          { header: "Edge", cell: (d) => edgeName(d.edgeId) },
          { header: "DNS records to create", cell: (d) => <Records d={d} /> },
          {
            header: "Actions",
            cell: (d) => (
              <div class="row-actions">
                <button type="button" class="secondary" aria-label={`Check DNS of ${d.name}`} onClick={() => void check(d)}>Check DNS</button>
                <button type="button" class="danger" aria-label={`Delete ${d.name}`} onClick={() => void remove(d)}>Delete</button>
              </div>
            ),
          },
        ]}
      />
      <section>
        <h2>Add domain</h2>
        <Form onSubmit={() => void add()} label="Add domain">
          <TextField label="Domain" value={name} onInput={setName} placeholder="example.com" required />
          <SelectField label="Edge" value={edgeId} choices={[{ value: "", label: "No edge" }, ...edges.map((e) => ({ value: e.id, label: e.name }))]} onChange={(v) => { setEdgeId(v); setIp(""); }} />
          <SelectField label="Address" value={ip} choices={[{ value: "", label: "No address" }, ...ips.map((a) => ({ value: a, label: a }))]} onChange={setIp} />
          <button type="submit">Add domain</button>
        </Form>
      </section>
    </>
  );
}
