// The Access control page: the organization's members with their roles, pending invitations,
// roles and API keys. Invitation links and API keys are shown once, right after they are made;
// the server keeps only their hashes.

import { useState } from "preact/hooks";
import * as api from "../api";
import type { PageContext, PageProps } from "../frame/registry";
import type { ApiKey, Invite, Member, Role } from "../types";
import { act } from "../ui/act";
import { confirmAction } from "../ui/confirm";
import { Copyable } from "../ui/copyable";
import { Dialog } from "../ui/dialog";
import { Checkbox, Form, SelectField, TextField } from "../ui/fields";
import { showError } from "../ui/notice";
import { Table } from "../ui/table";

export interface AccessData {
  members: Member[];
  invites: Invite[];
  keys: ApiKey[];
}

export const loadAccess = async (ctx: PageContext): Promise<AccessData> => {
  const [members, invites, keys] = await Promise.all([api.members(ctx.orgId), api.invites(ctx.orgId), api.apiKeys(ctx.orgId)]);
  return { members: members ?? [], invites: invites ?? [], keys: keys ?? [] };
};

interface Secret {
  title: string;
  label: string;
  text: string;
  note: string;
}

const when = (t: string) => (t.startsWith("0001-") ? "never" : new Date(t).toLocaleString());

async function removeAfterAsking(ctx: PageContext, title: string, message: string, work: () => Promise<unknown>, done: string) {
  if (await confirmAction(title, message, title)) {
    await act(work, done, ctx);
  }
}

function Members({ ctx, members, roles }: { ctx: PageContext; members: Member[]; roles: Role[] }) {
  const choices = roles.map((r) => ({ value: r.id, label: r.name }));
  // A refused role goes back to the stored one with the next draw.
  const changeRole = async (m: Member, roleId: string) => {
    if (!(await act(() => api.setMemberRole(ctx.orgId, m.userId, roleId), `${m.email} is now ${roles.find((r) => r.id === roleId)?.name ?? roleId}.`, ctx))) {
      ctx.redraw();
    }
  };
  return (
    <Table caption="Members" rows={members} rowKey={(m) => m.userId} empty="No members." columns={[
      { header: "Email", cell: (m) => m.email },
      { header: "Name", cell: (m) => m.name },
      { header: "Sign-in", cell: (m) => [m.totp ? "two-factor" : "", m.sso ? "single sign-on" : ""].filter((s) => s !== "").join(", ") || "password" },
      { header: "Role", cell: (m) => <SelectField label={`Role of ${m.email}`} value={m.roleId} choices={choices} onChange={(v) => void changeRole(m, v)} /> },
      {
        header: "Actions",
        cell: (m) =>
          m.userId === ctx.me.id ? "you" : (
            <button type="button" class="danger" aria-label={`Remove ${m.email}`} onClick={() => void removeAfterAsking(ctx, "Remove member", `Remove ${m.email} from the organization?`, () => api.removeMember(ctx.orgId, m.userId), `Removed ${m.email}.`)}>
              Remove
            </button>
          ),
      },
    ]} />
  );
}

function Invitations({ ctx, invites, roles, onSecret }: { ctx: PageContext; invites: Invite[]; roles: Role[]; onSecret: (s: Secret) => void }) {
  const [email, setEmail] = useState("");
  const [roleId, setRoleId] = useState(roles.find((r) => !r.admin)?.id ?? roles[0]?.id ?? "");
  const roleName = (id: string) => roles.find((r) => r.id === id)?.name ?? id;
  const invite = async () => {
    try {
      const made = await api.createInvite(ctx.orgId, email, roleId);
      onSecret({
        title: `Invitation for ${email.trim()}`,
        label: "Invitation link (shown once)",
        text: made.link,
        note: made.emailed ? "The link was also sent by e-mail." : "Send this link to the person; it works for 7 days.",
      });
      setEmail("");
      ctx.redraw();
    } catch (err) {
      showError(err);
    }
  };
  return (
    <>
      <Form onSubmit={() => void invite()} label="Invite someone">
        <TextField label="Email to invite" type="email" value={email} onInput={setEmail} required />
        <SelectField label="Role to give" value={roleId} choices={roles.map((r) => ({ value: r.id, label: r.name }))} onChange={setRoleId} />
        <button type="submit">Invite</button>
      </Form>
      <Table caption="Pending invitations" rows={invites} rowKey={(i) => i.id} empty="No pending invitations." columns={[
        { header: "Email", cell: (i) => i.email },
        { header: "Role", cell: (i) => roleName(i.roleId) },
        { header: "Expires", cell: (i) => when(i.expires) },
        { header: "Actions", cell: (i) => <button type="button" class="danger" aria-label={`Revoke the invitation of ${i.email}`} onClick={() => void removeAfterAsking(ctx, "Revoke invitation", `Revoke the invitation of ${i.email}? Its link stops working.`, () => api.deleteInvite(ctx.orgId, i.id), `Revoked the invitation of ${i.email}.`)}>Revoke</button> },
      ]} />
    </>
  );
}

function Roles({ ctx, roles }: { ctx: PageContext; roles: Role[] }) {
  const [name, setName] = useState("");
  const [admin, setAdmin] = useState(false);
  const add = async () => {
    if (await act(() => api.createRole(ctx.orgId, name, admin), `Created the role ${name.trim()}.`, ctx)) {
      setName("");
      setAdmin(false);
    }
  };
  return (
    <>
      <Table caption="Roles" rows={roles} rowKey={(r) => r.id} empty="No roles." columns={[
        { header: "Name", cell: (r) => r.name },
        { header: "Administrator", cell: (r) => (r.admin ? "yes" : "no") },
        { header: "Actions", cell: (r) => (r.builtin ? "built in" : <button type="button" class="danger" aria-label={`Delete the role ${r.name}`} onClick={() => void removeAfterAsking(ctx, "Delete role", `Delete the role ${r.name}?`, () => api.deleteRole(ctx.orgId, r.id), `Deleted the role ${r.name}.`)}>Delete</button>) },
      ]} />
      <Form onSubmit={() => void add()} label="New role">
        <TextField label="Role name" value={name} onInput={setName} required />
        <Checkbox label="Administrator of the organization" checked={admin} onChange={setAdmin} />
        <button type="submit">Add role</button>
      </Form>
    </>
  );
}

function Keys({ ctx, keys, onSecret }: { ctx: PageContext; keys: ApiKey[]; onSecret: (s: Secret) => void }) {
  const [name, setName] = useState("");
  const create = async () => {
    try {
      const made = await api.createApiKey(ctx.orgId, name);
      onSecret({ title: `API key ${name.trim()}`, label: "New API key (shown once)", text: made.key, note: "Copy the key now; it is not shown again." });
      setName("");
      ctx.redraw();
    } catch (err) {
      showError(err);
    }
  };
  return (
    <>
      <Table caption="API keys" rows={keys} rowKey={(k) => k.id} empty="No API keys." columns={[
        { header: "Name", cell: (k) => k.name },
        { header: "Created", cell: (k) => when(k.created) },
        { header: "Last used", cell: (k) => when(k.lastUsed) },
        { header: "Actions", cell: (k) => <button type="button" class="danger" aria-label={`Revoke the API key ${k.name}`} onClick={() => void removeAfterAsking(ctx, "Revoke API key", `Revoke the API key ${k.name}? Programs using it are refused from now on.`, () => api.deleteApiKey(ctx.orgId, k.id), `Revoked the API key ${k.name}.`)}>Revoke</button> },
      ]} />
      <Form onSubmit={() => void create()} label="New API key">
        <TextField label="Key name" value={name} onInput={setName} required />
        <button type="submit">Create API key</button>
      </Form>
    </>
  );
}

export function AccessPage({ ctx, data }: PageProps<AccessData>) {
  const [secret, setSecret] = useState<Secret | null>(null);
  const roles = ctx.state!.roles ?? [];
  return (
    <>
      <Members ctx={ctx} members={data.members} roles={roles} />
      <Invitations ctx={ctx} invites={data.invites} roles={roles} onSecret={setSecret} />
      <Roles ctx={ctx} roles={roles} />
      <Keys ctx={ctx} keys={data.keys} onSecret={setSecret} />
      {secret !== null && (
        <Dialog title={secret.title} onClose={() => setSecret(null)}>
          <p>{secret.note}</p>
          <Copyable label={secret.label} text={secret.text} copyLabel="Copy" />
        </Dialog>
      )}
    </>
  );
}
