// The organization's DKIM keys: each with the state its edges found in DNS and the TXT record
// to publish, ready to copy; creating a key for a domain and deleting one.

import { useState } from "preact/hooks";
import * as api from "../../api";
import type { PageContext } from "../../frame/registry";
import type { DkimKey } from "../../types";
import { act } from "../../ui/act";
import { when } from "../../ui/audit";
import { confirmAction } from "../../ui/confirm";
import { Copyable } from "../../ui/copyable";
import { Form, TextField } from "../../ui/fields";
import { Table } from "../../ui/table";

const badgeOf: Record<string, string> = { published: "listening", missing: "error", mismatch: "error" };

export function DkimKeys({ ctx, keys }: { ctx: PageContext; keys: DkimKey[] }) {
  const [domain, setDomain] = useState("");
  const [selector, setSelector] = useState("");
  const create = async () => {
    if (await act(() => api.createDkimKey(ctx.orgId, domain, selector), `Created a key for ${domain.trim()}; publish its record.`, ctx)) {
      setDomain("");
      setSelector("");
    }
  };
  const remove = async (k: DkimKey) => {
    if (await confirmAction("Delete DKIM key", `Delete the key ${k.recordName}? Mail is no longer signed with it, and the key is gone for good.`, "Delete key")) {
      await act(() => api.deleteDkimKey(ctx.orgId, k.id), `Deleted the key ${k.recordName}.`, ctx);
    }
  };
  return (
    <section>
      <h2>DKIM signing</h2>
      <Table caption="DKIM keys" rows={keys} rowKey={(k) => k.id} empty="No DKIM keys yet." columns={[
        { header: "Domain", cell: (k) => k.domain },
        { header: "Selector", cell: (k) => k.selector },
        { header: "DNS", cell: (k) => <span class={`badge ${badgeOf[k.status] ?? "waiting"}`}>{k.status}</span> },
        {
          header: "TXT record to publish",
          cell: (k) => (
            <>
              <Copyable label={`Record name of ${k.recordName}`} text={k.recordName} copyLabel="Copy name" />
              <Copyable label={`Record text of ${k.recordName}`} text={k.record} copyLabel="Copy text" />
            </>
          ),
        },
        { header: "Created", cell: (k) => when(k.created) },
        { header: "Actions", cell: (k) => <button type="button" class="danger" aria-label={`Delete the key ${k.recordName}`} onClick={() => void remove(k)}>Delete</button> },
      ]} />
      <Form onSubmit={() => void create()} label="New DKIM key">
        <TextField label="Domain to sign for" value={domain} onInput={setDomain} placeholder="example.com" required />
        <TextField label="Selector" value={selector} onInput={setSelector} hint="Empty picks one from this month; use a new one to rotate." />
        <button type="submit">Create key</button>
      </Form>
    </section>
  );
}
