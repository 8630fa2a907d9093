// The progress of an agent or server update: polls the run's log every 800 ms until it ends;
// 3 failed polls in a row mean the program is restarting, 150 polls mean it is time to give up.

import { useEffect, useState } from "preact/hooks";
import type { UpdateLog } from "../types";
import { Dialog } from "./dialog";

export function UpdateDialog({ title, poll, onClose }: { title: string; poll: () => Promise<UpdateLog>; onClose: () => void }) {
  const [log, setLog] = useState<UpdateLog | null>(null);
  const [note, setNote] = useState("");
  useEffect(() => {
    let polls = 0;
    let failures = 0;
    let timer = 0;
    const next = async () => {
      polls++;
      try {
        const l = await poll();
        failures = 0;
        setLog(l);
        if (!l.running && (l.stage === "done" || l.stage === "failed")) {
          setNote(l.stage === "done" ? "The update is done." : "The update failed.");
          return;
        }
      } catch {
        failures++;
        if (failures >= 3) {
          setNote("The program is restarting…");
        }
      }
      if (polls >= 150) {
        setNote("No end of the update was seen; look again later.");
        return;
      }
      timer = window.setTimeout(() => void next(), 800);
    };
    void next();
    return () => clearTimeout(timer);
  }, []);
  return (
    <Dialog title={title} onClose={onClose}>
      <p role="status">{note || (log === null ? "Starting…" : `${log.stage} ${log.pct}%`)}</p>
      <figure aria-label="Update log">
        <pre>{(log?.lines ?? []).join("\n")}</pre>
      </figure>
    </Dialog>
  );
}
