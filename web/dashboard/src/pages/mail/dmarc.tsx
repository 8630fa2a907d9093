// DMARC reports: several files uploaded at once, each as its own request with the file's raw
// bytes, summed up in one notice with each refused file's reason listed; then the last 30
// days per domain with policy, pass rate, reporters, advice and the busiest senders.

import { useId, useRef, useState } from "preact/hooks";
import * as api from "../../api";
import type { PageContext } from "../../frame/registry";
import type { DmarcDomain, DmarcSource } from "../../types";
import { act } from "../../ui/act";
import { when } from "../../ui/audit";
import { confirmAction } from "../../ui/confirm";
import { Form } from "../../ui/fields";
import { confirmed, failed } from "../../ui/notice";
import { Table } from "../../ui/table";

const sourcesShown = 12;

interface Uploaded {
  key: number;
  file: string;
  outcome: "added" | "duplicate" | "refused";
  text: string;
}

const percent = (part: number, whole: number) => (whole === 0 ? "no mail" : `${Math.floor((part * 100) / whole)}%`);
const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? "" : "s"}`;

async function uploadOne(orgId: string, file: File, key: number): Promise<Uploaded> {
  try {
    const r = await api.uploadDmarc(orgId, file);
    const about = `${r.domain} from ${r.reporter}, ${plural(r.messages, "message")}`;
    return { key, file: file.name, outcome: r.duplicate ? "duplicate" : "added", text: r.duplicate ? `already uploaded (${about})` : about };
  } catch (err) {
    if (err instanceof api.ApiError && err.sessionEnded) {
      throw err;
    }
    return { key, file: file.name, outcome: "refused", text: err instanceof Error ? err.message : String(err) };
  }
}

function summary(results: Uploaded[]): string {
  const count = (o: Uploaded["outcome"]) => results.filter((r) => r.outcome === o).length;
  const parts = [
    count("added") > 0 ? `${count("added")} added` : "",
    count("duplicate") > 0 ? `${count("duplicate")} already uploaded` : "",
    count("refused") > 0 ? `${count("refused")} refused` : "",
  ].filter((p) => p !== "");
  return `${plural(results.length, "report file")}: ${parts.join(", ")}.`;
}

function Upload({ ctx }: { ctx: PageContext }) {
  const id = useId();
  const input = useRef<HTMLInputElement>(null);
  const [results, setResults] = useState<Uploaded[]>([]);
  const [busy, setBusy] = useState(false);
  const upload = async () => {
    const files = [...(input.current!.files ?? [])];
    if (files.length === 0) {
      failed("Choose one or more report files first.");
      return;
    }
    setBusy(true);
    const done: Uploaded[] = [];
    try {
      for (const [i, f] of files.entries()) {
        done.push(await uploadOne(ctx.orgId, f, i));
      }
    } catch {
      return; // the session ended; the frame shows the sign-in page
    } finally {
      setBusy(false);
    }
    setResults(done);
    input.current!.value = "";
    (done.some((r) => r.outcome === "refused") ? failed : confirmed)(summary(done));
    ctx.redraw();
  };
  return (
    <>
      <Form onSubmit={() => void upload()} label="Upload DMARC reports">
        <div class="field">
          <label for={id}>Report files</label>
          <input id={id} ref={input} type="file" multiple aria-describedby={id + "-hint"} />
          <small id={id + "-hint"} class="hint">The XML, gzip or zip files, or whole e-mails as your mail program saves them.</small>
        </div>
        <button type="submit" disabled={busy}>Upload reports</button>
      </Form>
      {results.length > 0 && (
        <Table caption="Last upload" rows={results} rowKey={(r) => String(r.key)} empty="" columns={[
          { header: "File", cell: (r) => r.file },
          { header: "Result", cell: (r) => <span class={`badge ${r.outcome === "refused" ? "error" : "listening"}`}>{r.outcome}</span> },
          { header: "Detail", cell: (r) => r.text },
        ]} />
      )}
    </>
  );
}

function Sources({ d }: { d: DmarcDomain }) {
  const sources = (d.sources ?? []).slice(0, sourcesShown);
  return (
    <Table caption={`Senders of ${d.domain}`} rows={sources} rowKey={(s) => s.ip} empty="No senders reported." columns={[
      { header: "Address", cell: (s: DmarcSource) => (s.ours ? <>{s.ip} <span class="tag">your relay</span></> : s.ip) },
      { header: "Messages", cell: (s) => s.messages },
      { header: "Passed", cell: (s) => `${s.passed} (${percent(s.passed, s.messages)})` },
      { header: "DKIM pass", cell: (s) => s.dkimPass },
      { header: "SPF pass", cell: (s) => s.spfPass },
      { header: "Quarantined or rejected", cell: (s) => s.rejected },
      { header: "Reporters", cell: (s) => s.reporters },
      { header: "What to do", cell: (s) => s.hint ?? "" },
    ]} />
  );
}

function DomainReport({ ctx, d }: { ctx: PageContext; d: DmarcDomain }) {
  const remove = async () => {
    if (await confirmAction("Delete DMARC reports", `Delete every uploaded report about ${d.domain}?`, "Delete reports")) {
      await act(() => api.deleteDmarcDomain(ctx.orgId, d.domain), `Deleted the reports about ${d.domain}.`, ctx);
    }
  };
  return (
    <article aria-label={`DMARC of ${d.domain}`}>
      <h3>{d.domain}</h3>
      <dl class="review">
        <dt>Policy</dt>
        <dd>{`p=${d.policy || "none"}${d.pct < 100 ? ` on ${d.pct}% of mail` : ""}`}</dd>
        <dt>Passed DMARC</dt>
        <dd>{`${d.passed} of ${d.messages} messages (${percent(d.passed, d.messages)})`}</dd>
        <dt>From your relays</dt>
        <dd>{d.ourMessages === 0 ? "none reported" : `${d.ourPassed} of ${d.ourMessages} passed (${percent(d.ourPassed, d.ourMessages)})`}</dd>
        <dt>Reports</dt>
        <dd>{`${d.reports}, ${when(d.first)} to ${when(d.last)}`}</dd>
        <dt>Reporters</dt>
        <dd>{(d.reporters ?? []).join(", ")}</dd>
      </dl>
      {(d.advice ?? []).length > 0 && (
        <ul class="advice" aria-label={`Advice for ${d.domain}`}>
          {(d.advice ?? []).map((a) => <li key={a}>{a}</li>)}
        </ul>
      )}
      <Sources d={d} />
      <div class="row-actions">
        <button type="button" class="danger" aria-label={`Delete the reports about ${d.domain}`} onClick={() => void remove()}>Delete reports</button>
      </div>
    </article>
  );
}

export function DmarcReports({ ctx, domains }: { ctx: PageContext; domains: DmarcDomain[] }) {
  return (
    <section>
      <h2>DMARC reports</h2>
      <p class="hint">Reports are accepted for the domains you have a DKIM key for; the last 30 days are summed up.</p>
      <Upload ctx={ctx} />
      {domains.length === 0 ? <p>No reports in the last 30 days.</p> : domains.map((d) => <DomainReport key={d.domain} ctx={ctx} d={d} />)}
    </section>
  );
}
