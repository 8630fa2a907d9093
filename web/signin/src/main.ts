// The visitor sign-in page at /auth/r/{id}: redeems a share link, or shows the mapping's
// sign-in methods and hands the visitor back to the edge once one of them succeeds.

import { getJSON, text } from "./api";
import { type Context, type Info, addSections, signInWith } from "./sections";
import { setHeading, showAlert } from "./view";

function context(): Context {
  const q = new URLSearchParams(location.search);
  let id = location.pathname.split("/")[3] ?? "";
  try {
    id = decodeURIComponent(id);
  } catch {
    // A malformed escape names no mapping; the server says so.
  }
  return { id, ret: q.get("return") ?? "", share: q.get("share") };
}

async function start(): Promise<void> {
  const c = context();
  if (c.share !== null) {
    setHeading("Checking your link", "");
    await signInWith(c, "share", { token: c.share });
    return;
  }
  const r = await getJSON(`/auth/r/${encodeURIComponent(c.id)}/info?return=${encodeURIComponent(c.ret)}`);
  if (!r.ok) {
    setHeading("This page is unavailable", "");
    showAlert(text(r.data, "error"));
    return;
  }
  const info = r.data as unknown as Info;
  setHeading(info.name, `Sign in to open ${info.host}`);
  addSections(c, info);
}

void start();
