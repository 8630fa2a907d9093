// The Users page (server administrators): every account with its organizations and badges, and
// for accounts other than one's own the administrator switch, turning two-factor off, signing
// out everywhere, a new password and deletion.

import { useState } from "preact/hooks";
import * as api from "../api";
import type { PageContext, PageProps } from "../frame/registry";
import type { Account, AccountChange } from "../types";
import { act } from "../ui/act";
import { confirmAction } from "../ui/confirm";
import { Dialog } from "../ui/dialog";
import { Form, TextField } from "../ui/fields";
import { Table } from "../ui/table";

export const loadUsers = async (): Promise<Account[]> => (await api.accounts()) ?? [];

function PasswordDialog({ ctx, account, onClose }: { ctx: PageContext; account: Account; onClose: () => void }) {
  const [password, setPassword] = useState("");
  const save = async () => {
    if (await act(() => api.changeAccount(account.id, { password }), `Set a new password for ${account.email}; their sessions ended.`, ctx)) {
      onClose();
    }
  };
  return (
    <Dialog title={`New password for ${account.email}`} onClose={onClose} form>
      <Form onSubmit={() => void save()}>
        <TextField label="New password" type="password" value={password} onInput={setPassword} autocomplete="new-password" hint="At least 8 characters. Every session of the account ends." required />
        <button type="submit">Set password</button>
      </Form>
    </Dialog>
  );
}

export function UsersPage({ ctx, data }: PageProps<Account[]>) {
  const [passwordFor, setPasswordFor] = useState<Account | null>(null);
  const ask = async (a: Account, title: string, message: string, change: AccountChange, done: string) => {
    if (await confirmAction(title, message, title)) {
      await act(() => api.changeAccount(a.id, change), done, ctx);
    }
  };
  const remove = async (a: Account) => {
    if (await confirmAction("Delete account", `Delete the account ${a.email} with its memberships and sessions?`, "Delete account")) {
      await act(() => api.deleteAccount(a.id), `Deleted ${a.email}.`, ctx);
    }
  };
  const actions = (a: Account) =>
    a.id === ctx.me.id ? (
      "you"
    ) : (
      <div class="row-actions">
        <button type="button" class="secondary" aria-label={`${a.serverAdmin ? "Remove administrator" : "Make administrator"}: ${a.email}`} onClick={() => void act(() => api.changeAccount(a.id, { serverAdmin: !a.serverAdmin }), a.serverAdmin ? `${a.email} is no longer a server administrator.` : `${a.email} is a server administrator.`, ctx)}>
          {a.serverAdmin ? "Remove administrator" : "Make administrator"}
        </button>
        {a.totp && (
          <button type="button" class="secondary" aria-label={`Turn off two-factor: ${a.email}`} onClick={() => void ask(a, "Turn off two-factor", `Turn off two-factor sign-in for ${a.email}?`, { resetTotp: true }, `Two-factor sign-in is off for ${a.email}.`)}>
            Turn off two-factor
          </button>
        )}
        <button type="button" class="secondary" aria-label={`Sign out everywhere: ${a.email}`} onClick={() => void ask(a, "Sign out everywhere", `End every session of ${a.email}?`, { signOut: true }, `Signed ${a.email} out everywhere.`)}>
          Sign out everywhere
        </button>
        <button type="button" class="secondary" aria-label={`Set password: ${a.email}`} onClick={() => setPasswordFor(a)}>
          Set password
        </button>
        <button type="button" class="danger" aria-label={`Delete ${a.email}`} onClick={() => void remove(a)}>
          Delete
        </button>
      </div>
    );
  return (
    <>
      <Table caption="Accounts" rows={data} rowKey={(a) => a.id} empty="No accounts." columns={[
        { header: "Email", cell: (a) => a.email },
        { header: "Name", cell: (a) => a.name },
        { header: "Organizations", cell: (a) => (a.orgs ?? []).join(", ") || "none" },
        {
          header: "Badges",
          cell: (a) => (
            <>
              {a.serverAdmin && <span class="badge">server administrator</span>}
              {a.totp && <span class="badge">two-factor</span>}
              {a.sso && <span class="badge">single sign-on</span>}
            </>
          ),
        },
        { header: "Actions", cell: actions },
      ]} />
      {passwordFor !== null && <PasswordDialog ctx={ctx} account={passwordFor} onClose={() => setPasswordFor(null)} />}
    </>
  );
}
