// The navigation: organization selector, the pages the user may see, then the account, the
// theme switch and sign-out. On small screens it is a drawer that Escape closes.

import { useEffect, useState } from "preact/hooks";
import type { Me } from "../types";
import { SelectField } from "../ui/fields";
import { allowed, type PageDef } from "./registry";
import { showingTheme, toggleTheme } from "./theme";

interface Props {
  me: Me;
  orgId: string;
  pages: PageDef[];
  current: string;
  open: boolean;
  onClose: () => void;
  onNavigate: (path: string) => void;
  onOrg: (id: string) => void;
  onSignOut: () => void;
}

function NavLink({ def, current, onNavigate }: { def: PageDef; current: string; onNavigate: (p: string) => void }) {
  return (
    <li>
      <a
        href={def.path}
        aria-current={def.path === current ? "page" : undefined}
        onClick={(e) => {
          e.preventDefault();
          onNavigate(def.path);
        }}
      >
        {def.title}
      </a>
    </li>
  );
}

export function Sidebar({ me, orgId, pages, current, open, onClose, onNavigate, onOrg, onSignOut }: Props) {
  const [theme, setTheme] = useState(showingTheme());
  useEffect(() => {
    if (!open) {
      return undefined;
    }
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        onClose();
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [open]);
  const visible = pages.filter((p) => allowed(p, me, orgId) && p.path !== "/account");
  const orgPages = visible.filter((p) => !p.path.startsWith("/server/"));
  const serverPages = visible.filter((p) => p.path.startsWith("/server/"));
  const account = pages.find((p) => p.path === "/account");
  const orgs = me.orgs ?? [];
  return (
    <aside id="sidebar" class={open ? "sidebar open" : "sidebar"}>
      <p class="brand">Lanterfell</p>
      {orgs.length > 0 && (
        <SelectField label="Organization" value={orgId} choices={orgs.map((o) => ({ value: o.id, label: o.name }))} onChange={onOrg} />
      )}
      <nav aria-label="Pages">
        <ul>
          {orgPages.map((p) => (
            <NavLink key={p.path} def={p} current={current} onNavigate={onNavigate} />
          ))}
        </ul>
        {serverPages.length > 0 && (
          <>
            <h2 class="nav-group">Server</h2>
            <ul>
              {serverPages.map((p) => (
                <NavLink key={p.path} def={p} current={current} onNavigate={onNavigate} />
              ))}
            </ul>
          </>
        )}
      </nav>
      <div class="whoami">
        <p class="email">{me.email}</p>
        <ul>{account !== undefined && <NavLink def={account} current={current} onNavigate={onNavigate} />}</ul>
        <button type="button" class="secondary" onClick={() => setTheme(toggleTheme())}>
          {theme === "dark" ? "Switch to light theme" : "Switch to dark theme"}
        </button>
        <button type="button" class="secondary" onClick={onSignOut}>
          Sign out
        </button>
      </div>
    </aside>
  );
}
