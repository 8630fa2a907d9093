// The application frame: start-up, the signed-in user and selected organization, one page per
// address with history, numbered draws (a draw that finishes after a newer one started is thrown
// away), the 4-second refresh and the end of a session.

import { useEffect, useRef, useState } from "preact/hooks";
import * as api from "../api";
import type { Me, OrgState, Provider } from "../types";
import { ConfirmHost } from "../ui/confirm";
import { dialogOpen } from "../ui/dialog";
import { NoticeArea, showError } from "../ui/notice";
import { chooseOrg, pageFor, type PageContext, type PageDef } from "./registry";
import { Sidebar } from "./sidebar";
import { Invitation, SignIn, Setup, Unreachable } from "./start";

const sessionEnded = "Your session ended. Sign in again to continue.";

type Phase =
  | { kind: "loading" }
  | { kind: "unreachable"; error: string }
  | { kind: "setup" }
  | { kind: "invite"; token: string; me: Me | null }
  | { kind: "signin"; providers: Provider[]; message: string }
  | { kind: "app"; me: Me };

interface View {
  def: PageDef;
  ctx: PageContext | null; // null while the page's data loads
  data: unknown;
  failed: string;
}

// The keyboard is in a field where someone may be typing.
function typing(): boolean {
  const el = document.activeElement;
  return el instanceof HTMLInputElement || el instanceof HTMLSelectElement || el instanceof HTMLTextAreaElement;
}

// A refresh that brought back the very answers on screen (kept answers keep their identity)
// has nothing to draw.
function unchanged(shown: View | null, next: View): boolean {
  const [was, is] = [shown?.ctx, next.ctx];
  return (
    shown?.def === next.def && shown.data === next.data && was != null && is != null &&
    was.me === is.me && was.orgId === is.orgId && was.state === is.state
  );
}

function inviteToken(): string {
  return location.hash.startsWith("#invite=") ? decodeURIComponent(location.hash.slice("#invite=".length)) : "";
}

export function App({ pages }: { pages: PageDef[] }) {
  const [phase, setPhase] = useState<Phase>({ kind: "loading" });
  const [orgId, setOrgId] = useState("");
  const [view, setView] = useState<View | null>(null);
  const [drawer, setDrawer] = useState(false);
  const seq = useRef(0);
  const shown = useRef<View | null>(null);
  const show = (v: View | null) => {
    shown.current = v;
    setView(v);
  };
  const live = useRef({ me: null as Me | null, orgId: "", path: "", providers: [] as Provider[] });

  const draw = async (path: string, placeholder: boolean) => {
    const me = live.current.me;
    if (me === null) {
      return;
    }
    const n = ++seq.current;
    const org = live.current.orgId;
    const def = pageFor(pages, path, me, org);
    if (def.path !== location.pathname) {
      history.replaceState(null, "", def.path);
    }
    live.current.path = def.path;
    if (placeholder) {
      show({ def, ctx: null, data: undefined, failed: "" });
    }
    try {
      const state: OrgState | null = def.orgPage && org !== "" ? await api.orgState(org) : null;
      const ctx: PageContext = { me, orgId: org, state, redraw: () => void afterChange() };
      const data = def.load === undefined ? undefined : await def.load(ctx);
      const next = { def, ctx, data, failed: "" };
      if (n === seq.current && !unchanged(shown.current, next)) {
        show(next);
      }
    } catch (err) {
      if (n !== seq.current) {
        return;
      }
      showError(err);
      // A failed refresh leaves the page as it was; a failed first draw says why it is empty.
      if (placeholder && !(err instanceof api.ApiError && err.sessionEnded)) {
        show({ def, ctx: null, data: undefined, failed: err instanceof Error ? err.message : String(err) });
      }
    }
  };

  const enter = (me: Me, placeholder = true) => {
    live.current.me = me;
    const org = chooseOrg(me);
    live.current.orgId = org;
    setOrgId(org);
    setPhase({ kind: "app", me });
    void draw(location.pathname, placeholder);
  };

  // A change may have added or removed one of the user's organizations (or the selected one),
  // so the user is read again before the page is drawn again.
  const afterChange = async () => {
    const me = await api.getMe().catch(() => null);
    if (live.current.me === null) {
      return;
    }
    if (me !== null) {
      enter(me, false);
    } else {
      void draw(live.current.path, false);
    }
  };

  const showSignIn = (message: string) => {
    live.current.me = null;
    seq.current++;
    show(null);
    setPhase({ kind: "signin", providers: live.current.providers, message });
  };

  const start = async () => {
    setPhase({ kind: "loading" });
    let info;
    try {
      info = await api.getPublic();
    } catch (err) {
      setPhase({ kind: "unreachable", error: err instanceof Error ? err.message : String(err) });
      return;
    }
    live.current.providers = info.providers ?? [];
    if (info.needsSetup) {
      setPhase({ kind: "setup" });
      return;
    }
    const me = await api.getMe().catch(() => null);
    const token = inviteToken();
    if (token !== "") {
      setPhase({ kind: "invite", token, me });
    } else if (me === null) {
      showSignIn("");
    } else {
      enter(me);
    }
  };

  const navigate = (path: string) => {
    setDrawer(false);
    if (path !== location.pathname) {
      history.pushState(null, "", path);
    }
    void draw(path, true);
  };

  useEffect(() => {
    api.whenSessionEnds(() => {
      // Only the first 401 of a session counts; later ones find nobody signed in.
      if (live.current.me !== null) {
        showSignIn(sessionEnded);
      }
    });
    const onPop = () => void draw(location.pathname, true);
    window.addEventListener("popstate", onPop);
    const timer = setInterval(() => {
      const me = live.current.me;
      if (me === null || document.visibilityState !== "visible" || dialogOpen() || typing()) {
        return;
      }
      const def = pageFor(pages, live.current.path, me, live.current.orgId);
      if (typeof def.refresh === "function" ? def.refresh() : def.refresh) {
        void draw(def.path, false);
      }
    }, 4000);
    void start();
    return () => {
      window.removeEventListener("popstate", onPop);
      clearInterval(timer);
    };
  }, []);

  const chooseOrgId = (id: string) => {
    localStorage.setItem("org", id);
    live.current.orgId = id;
    setOrgId(id);
    void draw(live.current.path, true);
  };

  const signOut = async () => {
    try {
      await api.logout();
      history.pushState(null, "", "/");
      showSignIn("");
    } catch (err) {
      showError(err);
    }
  };

  return (
    <>
      {phase.kind === "loading" && <main class="card" aria-busy="true"><h1>Lanterfell</h1><p>Loading…</p></main>}
      {phase.kind === "unreachable" && <Unreachable error={phase.error} onRetry={() => void start()} />}
      {phase.kind === "setup" && <Setup onDone={() => void start()} />}
      {phase.kind === "invite" && (
        <Invitation
          token={phase.token}
          me={phase.me}
          onDone={() => {
            history.replaceState(null, "", "/");
            void start();
          }}
        />
      )}
      {phase.kind === "signin" && (
        <SignIn providers={phase.providers} message={phase.message} onSignedIn={() => void start()} />
      )}
      {phase.kind === "app" && (
        <div class="frame">
          <button type="button" class="menu secondary" aria-controls="sidebar" aria-expanded={drawer} onClick={() => setDrawer(!drawer)}>
            Menu
          </button>
          <Sidebar
            me={phase.me}
            orgId={orgId}
            pages={pages}
            current={view?.def.path ?? ""}
            open={drawer}
            onClose={() => setDrawer(false)}
            onNavigate={navigate}
            onOrg={chooseOrgId}
            onSignOut={() => void signOut()}
          />
          <main class="page">
            {view !== null && (
              <>
                <h1>{view.def.title}</h1>
                {view.ctx === null ? (
                  <p aria-busy={view.failed === ""}>{view.failed === "" ? "Loading…" : `This page could not be loaded: ${view.failed}`}</p>
                ) : (
                  <view.def.View ctx={view.ctx} data={view.data} />
                )}
              </>
            )}
          </main>
        </div>
      )}
      <NoticeArea />
      <ConfirmHost />
    </>
  );
}
