// The server's own update: the running version, a check for a newer release, and an update
// started here and followed through the server's restart.

import { useState } from "preact/hooks";
import * as api from "../../api";
import type { PageContext } from "../../frame/registry";
import type { UpdateCheck, UpdateLog } from "../../types";
import { confirmAction } from "../../ui/confirm";
import { showError } from "../../ui/notice";
import { UpdateDialog } from "../../ui/update";

function CheckResult({ check, onUpdate }: { check: UpdateCheck; onUpdate: () => void }) {
  if (check.error !== undefined) {
    return <p>The check failed: {check.error}</p>;
  }
  if (!check.newer) {
    return <p>{check.latest === "" ? "No release was found." : `This is the newest release (${check.latest}).`}</p>;
  }
  return (
    <p>
      {check.latest} is available.{" "}
      <button type="button" onClick={onUpdate}>
        Update to {check.latest}
      </button>
    </p>
  );
}

export function UpdateCard({ ctx, status }: { ctx: PageContext; status: UpdateLog }) {
  const [check, setCheck] = useState<UpdateCheck | null>(null);
  const [checking, setChecking] = useState(false);
  const [following, setFollowing] = useState(false);
  const runCheck = async () => {
    setChecking(true);
    try {
      setCheck(await api.checkServerUpdate());
    } catch (err) {
      showError(err);
    } finally {
      setChecking(false);
    }
  };
  const update = async (latest: string) => {
    if (!(await confirmAction("Update the server", `Install ${latest} and restart Lanterfell? The dashboard and the agents lose the server until it is back.`, "Update and restart"))) {
      return;
    }
    try {
      await api.applyServerUpdate();
      setFollowing(true);
    } catch (err) {
      showError(err);
    }
  };
  const last = status.running ? "An update is running." : (status.lines ?? []).length > 0 ? `The last update ${status.stage === "failed" ? "failed" : "ended"}.` : "";
  return (
    <section>
      <h2>Server update</h2>
      <p>This server runs {status.version || "a version it does not know"}.</p>
      {last !== "" && (
        <p>
          {last}{" "}
          <button type="button" class="secondary" onClick={() => setFollowing(true)}>
            {status.running ? "Follow the update" : "Show its log"}
          </button>
        </p>
      )}
      <button type="button" class="secondary" disabled={checking} onClick={() => void runCheck()}>
        {checking ? "Checking…" : "Check for updates"}
      </button>
      {check !== null && <CheckResult check={check} onUpdate={() => void update(check.latest)} />}
      {following && (
        <UpdateDialog
          title="Updating Lanterfell"
          poll={api.serverUpdateStatus}
          onClose={() => {
            setFollowing(false);
            ctx.redraw();
          }}
        />
      )}
    </section>
  );
}
