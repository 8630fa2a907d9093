// The Single sign-on page (server administrators): the identity providers, edited in a dialog,
// and the redirect address to register at each provider. A stored client secret is never
// shown; an empty secret field keeps it.

import { useEffect, useState } from "preact/hooks";
import * as api from "../api";
import type { PageContext, PageProps } from "../frame/registry";
import type { IdP, Org, Role } from "../types";
import { confirmAction } from "../ui/confirm";
import { Copyable } from "../ui/copyable";
import { Dialog } from "../ui/dialog";
import { Checkbox, Form, SelectField, TextField } from "../ui/fields";
import { confirmed, showError } from "../ui/notice";
import { Table } from "../ui/table";

interface SsoData {
  idps: IdP[];
  orgs: Org[];
}

export const loadSso = async (): Promise<SsoData> => {
  const [idps, orgs] = await Promise.all([api.idps(), api.orgs()]);
  return { idps: idps ?? [], orgs: orgs ?? [] };
};

const blank: Omit<IdP, "id"> = { name: "", issuer: "", clientId: "", clientSecret: "", scopes: "", autoProvision: false, orgId: "", roleId: "", allowedDomains: [] };

function EditDialog({ ctx, idp, orgs, onClose }: { ctx: PageContext; idp: IdP | null; orgs: Org[]; onClose: () => void }) {
  const [form, setForm] = useState<Omit<IdP, "id">>({ ...blank, ...idp, clientSecret: "" });
  const [domains, setDomains] = useState((idp?.allowedDomains ?? []).join(", "));
  const [roles, setRoles] = useState<Role[]>([]);
  const set = (change: Partial<IdP>) => setForm({ ...form, ...change });
  useEffect(() => {
    if (form.orgId === "") {
      setRoles([]);
      return;
    }
    api.orgState(form.orgId).then((s) => setRoles(s.roles ?? []), showError);
  }, [form.orgId]);
  const save = async () => {
    const body = { ...form, allowedDomains: domains.split(",").map((d) => d.trim()).filter((d) => d !== "") };
    try {
      await (idp === null ? api.createIdp(body) : api.updateIdp(idp.id, body));
      confirmed(`Saved ${form.name.trim()}.`);
      onClose();
      ctx.redraw();
    } catch (err) {
      showError(err);
    }
  };
  return (
    <Dialog title={idp === null ? "Add identity provider" : `Edit ${idp.name}`} onClose={onClose} form wide>
      <Form onSubmit={() => void save()}>
        <TextField label="Name" value={form.name} onInput={(name) => set({ name })} hint="Shown on the sign-in button." required />
        <TextField label="Issuer URL" value={form.issuer} onInput={(issuer) => set({ issuer })} placeholder="https://accounts.example.com" required />
        <TextField label="Client ID" value={form.clientId} onInput={(clientId) => set({ clientId })} required />
        <TextField label="Client secret" type="password" value={form.clientSecret ?? ""} onInput={(clientSecret) => set({ clientSecret })} hint={idp === null ? undefined : "A secret is stored; leave empty to keep it."} autocomplete="new-password" />
        <TextField label="Scopes" value={form.scopes} onInput={(scopes) => set({ scopes })} placeholder="openid email profile" />
        <TextField label="Allowed e-mail domains" value={domains} onInput={setDomains} hint="Separated by commas; empty allows any." />
        <Checkbox label="Create accounts for new people" checked={form.autoProvision} onChange={(autoProvision) => set({ autoProvision })} />
        <SelectField label="Organization new accounts join" value={form.orgId} choices={[{ value: "", label: "None" }, ...orgs.map((o) => ({ value: o.id, label: o.name }))]} onChange={(orgId) => set({ orgId, roleId: "" })} />
        <SelectField label="Role of new accounts" value={form.roleId} choices={[{ value: "", label: "Member" }, ...roles.filter((r) => r.name !== "Member").map((r) => ({ value: r.id, label: r.name }))]} onChange={(roleId) => set({ roleId })} />
        <button type="submit">Save provider</button>
      </Form>
    </Dialog>
  );
}

export function SsoPage({ ctx, data }: PageProps<SsoData>) {
  const [open, setOpen] = useState<{ idp: IdP | null } | null>(null);
  const base = ctx.me.dashboardUrl !== "" ? ctx.me.dashboardUrl : location.origin;
  const remove = async (p: IdP) => {
    if (await confirmAction("Delete provider", `Delete the identity provider ${p.name}? Its sign-in button disappears.`, "Delete provider")) {
      try {
        await api.deleteIdp(p.id);
        confirmed(`Deleted ${p.name}.`);
        ctx.redraw();
      } catch (err) {
        showError(err);
      }
    }
  };
  return (
    <>
      <p>Register this redirect address at the provider:</p>
      <Copyable label="Redirect address" text={`${base}/auth/oidc/callback`} copyLabel="Copy address" />
      <div class="toolbar">
        <button type="button" onClick={() => setOpen({ idp: null })}>Add provider</button>
      </div>
      <Table caption="Identity providers" rows={data.idps} rowKey={(p) => p.id} empty="No identity providers." columns={[
        { header: "Name", cell: (p) => p.name },
        { header: "Issuer", cell: (p) => p.issuer },
        { header: "Client ID", cell: (p) => p.clientId },
        { header: "New accounts", cell: (p) => (p.autoProvision ? "created" : "not created") },
        {
          header: "Actions",
          cell: (p) => (
            <div class="row-actions">
              <button type="button" class="secondary" aria-label={`Edit ${p.name}`} onClick={() => setOpen({ idp: p })}>Edit</button>
              <button type="button" class="danger" aria-label={`Delete ${p.name}`} onClick={() => void remove(p)}>Delete</button>
            </div>
          ),
        },
      ]} />
      {open !== null && <EditDialog ctx={ctx} idp={open.idp} orgs={data.orgs} onClose={() => setOpen(null)} />}
    </>
  );
}
