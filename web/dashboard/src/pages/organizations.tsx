// The Organizations page (server administrators): every organization with its local-access
// state, switching it (with a confirmation before it is switched on), deleting and creating.

import { useState } from "preact/hooks";
import * as api from "../api";
import type { PageProps } from "../frame/registry";
import type { Org } from "../types";
import { act } from "../ui/act";
import { confirmAction } from "../ui/confirm";
import { Checkbox, Form, TextField } from "../ui/fields";
import { Table } from "../ui/table";

// Each organization as its own state document tells it, so the switch shows what is in force.
export const loadOrganizations = async (): Promise<Org[]> => {
  const orgs = (await api.orgs()) ?? [];
  return Promise.all(orgs.map(async (o) => (await api.orgState(o.id)).org));
};

export function OrganizationsPage({ ctx, data }: PageProps<Org[]>) {
  const [name, setName] = useState("");
  const [allowLocal, setAllowLocal] = useState(false);
  const switchLocal = async (o: Org, on: boolean) => {
    if (on && !(await confirmAction("Allow local access", `Let resources of ${o.name} reach services on the edges' own machines?`, "Allow local access"))) {
      return;
    }
    await act(() => api.setLocalAccess(o.id, on), on ? `${o.name} may use local access.` : `${o.name} no longer uses local access.`, ctx);
  };
  const remove = async (o: Org) => {
    if (await confirmAction("Delete organization", `Delete ${o.name} with all its sites, resources, members and keys?`, "Delete organization")) {
      await act(() => api.deleteOrg(o.id), `Deleted ${o.name}.`, ctx);
    }
  };
  const create = async () => {
    if (await act(() => api.createOrg(name, allowLocal), `Created ${name.trim()}.`, ctx)) {
      setName("");
      setAllowLocal(false);
    }
  };
  return (
    <>
      <Table caption="Organizations" rows={data} rowKey={(o) => o.id} rowSig={(o) => `${o.name}|${o.allowLocal}`} empty="No organizations." columns={[
        { header: "Name", cell: (o) => <span class="name">{o.name}</span> },
        {
          header: "Local access",
          cell: (o) => (
            <>
              {o.allowLocal ? "On " : "Off "}
              <button type="button" class="secondary" aria-label={`${o.allowLocal ? "Switch off" : "Switch on"} local access for ${o.name}`} onClick={() => void switchLocal(o, !o.allowLocal)}>
                {o.allowLocal ? "Switch off" : "Switch on"}
              </button>
            </>
          ),
        },
        { header: "Actions", cell: (o) => <button type="button" class="danger" aria-label={`Delete ${o.name}`} onClick={() => void remove(o)}>Delete</button> },
      ]} />
      <Form onSubmit={() => void create()} label="New organization">
        <TextField label="Organization name" value={name} onInput={setName} required />
        <Checkbox label="Allow local access" checked={allowLocal} onChange={setAllowLocal} />
        <button type="submit">Create organization</button>
      </Form>
    </>
  );
}
