// The table of pages: each with its address, title, who may see it, whether it shows the
// selected organization (its state is reloaded before every draw) and whether the automatic
// refresh draws it again. A new page is one file under pages/ and one row in pages.ts.

import type { FunctionComponent } from "preact";
import type { Me, OrgState } from "../types";

// "member": anyone in an organization; "orgAdmin": administrators of the selected organization
// and server administrators; "user": everyone signed in; "serverAdmin": server administrators.
export type Audience = "member" | "orgAdmin" | "user" | "serverAdmin";

export interface PageContext {
  me: Me;
  orgId: string;
  // The selected organization's state, for organization pages; null on the others.
  state: OrgState | null;
  // Draws the current page again after a change, keeping what is on screen until it is ready;
  // the user is read again first, since the change may have touched their organizations.
  redraw: () => void;
}

export interface PageProps<D> {
  ctx: PageContext;
  data: D;
}

export interface PageDef<D = unknown> {
  path: string;
  title: string;
  audience: Audience;
  orgPage: boolean;
  // A page may answer at each tick, for instance no while it shows more than it would reload.
  refresh: boolean | (() => boolean);
  // What the page needs besides the organization state, fetched before it is drawn.
  load?: (ctx: PageContext) => Promise<D>;
  View: FunctionComponent<PageProps<D>>;
}

// Keeps the registry's rows of one type while each page keeps its own data type.
export function page<D>(def: PageDef<D>): PageDef {
  return def as unknown as PageDef;
}

export function allowed(def: PageDef, me: Me, orgId: string): boolean {
  const orgs = me.orgs ?? [];
  switch (def.audience) {
    case "user":
      return true;
    case "serverAdmin":
      return me.serverAdmin;
    case "member":
      return orgs.length > 0;
    case "orgAdmin":
      return me.serverAdmin || orgs.some((o) => o.id === orgId && o.admin);
  }
}

// The page of the address when the user may see it, else the first one allowed.
export function pageFor(pages: PageDef[], path: string, me: Me, orgId: string): PageDef {
  const wanted = pages.find((p) => p.path === path);
  if (wanted !== undefined && allowed(wanted, me, orgId)) {
    return wanted;
  }
  return pages.find((p) => allowed(p, me, orgId))!;
}

// The organization the pages show: the stored choice when the user still belongs to it, else
// the first of the user's organizations (and that becomes the stored choice).
export function chooseOrg(me: Me): string {
  const orgs = me.orgs ?? [];
  const stored = localStorage.getItem("org");
  const id = orgs.some((o) => o.id === stored) ? stored! : (orgs[0]?.id ?? "");
  if (id !== "" && id !== stored) {
    localStorage.setItem("org", id);
  }
  return id;
}
