// The share links of one mapping: the list with uses, limit and expiry, and a form that makes
// a link and shows its address once.

import { useEffect, useState } from "preact/hooks";
import * as api from "../../api";
import type { Mapping, ShareLink } from "../../types";
import { confirmAction } from "../../ui/confirm";
import { Dialog } from "../../ui/dialog";
import { Form, TextField } from "../../ui/fields";
import { confirmed, showError } from "../../ui/notice";
import { Copyable } from "../../ui/copyable";
import { Table } from "../../ui/table";

const never = (t: string) => t === "" || t.startsWith("0001-");

export function ShareDialog({ orgId, mapping, onClose }: { orgId: string; mapping: Mapping; onClose: () => void }) {
  const [links, setLinks] = useState<ShareLink[]>([]);
  const [label, setLabel] = useState("");
  const [hours, setHours] = useState("");
  const [uses, setUses] = useState("");
  const [made, setMade] = useState("");
  const reload = () => api.shareLinks(orgId, mapping.id).then((l) => setLinks(l ?? []), showError);
  useEffect(() => void reload(), []);
  const create = async () => {
    try {
      const r = await api.createShareLink(orgId, mapping.id, { name: label.trim(), hours: Number(hours) || 0, maxUses: Number(uses) || 0 });
      setMade(r.url);
      setLabel("");
      void reload();
    } catch (err) {
      showError(err);
    }
  };
  const remove = async (l: ShareLink) => {
    if (!(await confirmAction("Delete share link", `Delete the link ${l.name || "without a label"} of ${mapping.name}? Everyone signed in to ${mapping.name} is signed out.`, "Delete link"))) {
      return;
    }
    try {
      await api.deleteShareLink(orgId, mapping.id, l.id);
      confirmed("Share link deleted.");
      void reload();
    } catch (err) {
      showError(err);
    }
  };
  return (
    <Dialog title={`Share ${mapping.name}`} onClose={onClose} form wide>
      <Table
        caption="Share links"
        rows={links}
        rowKey={(l) => l.id}
        empty="No share links yet."
        columns={[
          { header: "Label", cell: (l) => l.name || "—" },
          { header: "Uses", cell: (l) => String(l.uses) },
          { header: "Limit", cell: (l) => (l.maxUses > 0 ? String(l.maxUses) : "none") },
          { header: "Expires", cell: (l) => (never(l.expires) ? "never" : new Date(l.expires).toLocaleString()) },
          { header: "Actions", cell: (l) => <button type="button" class="danger" aria-label={`Delete link ${l.name}`} onClick={() => void remove(l)}>Delete</button> },
        ]}
      />
      <Form onSubmit={() => void create()} label="New share link">
        <TextField label="Label" value={label} onInput={setLabel} />
        <TextField label="Valid for hours" value={hours} onInput={setHours} inputMode="numeric" hint="Empty for no expiry." />
        <TextField label="Use limit" value={uses} onInput={setUses} inputMode="numeric" hint="Empty for no limit." />
        <button type="submit">Create link</button>
      </Form>
      {made !== "" && (
        <Copyable label="New link (shown once)" text={made} copyLabel="Copy link" />
      )}
    </Dialog>
  );
}
