// The add-resource wizard (and the edit form, which is the wizard without the kind step):
// kind, edge and targets, address, who may open it, then name and review.

import { useEffect, useState } from "preact/hooks";
import * as api from "../../api";
import type { Container, DiscoveredService, Mapping, OrgState } from "../../types";
import { Dialog } from "../../ui/dialog";
import { Checkbox, RadioGroup, SelectField, TextArea, TextField, type Choice } from "../../ui/fields";
import { confirmed, failed, showError } from "../../ui/notice";
import { allowsRange, carriesHostname, defaultPort, draftOf, isWebsite, kinds, newDraft, plan, type Draft, type TargetDraft } from "./draft";

type Step = "kind" | "targets" | "address" | "access" | "review";

function stepsOf(d: Draft, editing: boolean): Step[] {
  const steps: Step[] = editing ? [] : ["kind"];
  steps.push(d.kind === "redirect" ? "address" : "targets");
  if (d.kind !== "redirect") {
    steps.push("address");
  }
  if (isWebsite(d.kind)) {
    steps.push("access");
  }
  steps.push("review");
  return steps;
}

const stepTitles: Record<Step, string> = {
  kind: "What to publish",
  targets: "Edge and targets",
  address: "Public address",
  access: "Who may open it",
  review: "Name and review",
};

function siteChoices(state: OrgState, edgeId: string): Choice[] {
  return (state.sites ?? [])
    .filter((s) => !s.local || s.edgeId === edgeId)
    .map((s) => ({ value: s.id, label: s.name }));
}

// A container or discovered service of the target's site that fills its host and port.
function TargetPicker({ orgId, siteId, onPick }: { orgId: string; siteId: string; onPick: (host: string, port: number) => void }) {
  const [found, setFound] = useState<{ label: string; host: string; port: number }[]>([]);
  useEffect(() => {
    if (siteId === "") {
      return;
    }
    Promise.all([api.siteContainers(orgId, siteId), api.siteDiscovered(orgId, siteId)]).then(
      ([cs, ds]: [Container[] | null, DiscoveredService[] | null]) => {
        const fromContainers = (cs ?? []).flatMap((c) =>
          (c.ports ?? []).map((p) => {
            const host = p.public ? "127.0.0.1" : (Object.values(c.networks ?? {})[0] ?? c.name);
            const port = p.public || p.private;
            return { label: `${c.name} (${c.image}) ${host}:${port}`, host, port };
          }),
        );
        const fromServices = (ds ?? []).map((s) => ({ label: `${s.service || s.proto} ${s.host}:${s.port}`, host: s.host, port: s.port }));
        setFound([...fromContainers, ...fromServices]);
      },
      showError,
    );
  }, [siteId]);
  if (found.length === 0) {
    return null;
  }
  const choices = [{ value: "", label: "Choose a container or service" }, ...found.map((f, i) => ({ value: String(i), label: f.label }))];
  return (
    <SelectField
      label="Fill from the site"
      value=""
      choices={choices}
      onChange={(v) => {
        const f = found[Number(v)];
        if (v !== "" && f !== undefined) {
          onPick(f.host, f.port);
        }
      }}
    />
  );
}

function addressChoices(state: OrgState, edgeId: string): Choice[] {
  const edge = (state.edges ?? []).find((e) => e.id === edgeId);
  const labelled = (edge?.ips ?? []).map((ip) => {
    const names = (state.domains ?? []).filter((d) => d.ip === ip).map((d) => d.name);
    return { value: ip, label: names.length > 0 ? `${ip} (${names.join(", ")})` : ip };
  });
  return [{ value: "0.0.0.0", label: "Every address" }, ...labelled];
}

interface Props {
  orgId: string;
  state: OrgState;
  editing: Mapping | null;
  onClose: () => void;
  onDone: () => void;
}

export function ResourceWizard({ orgId, state, editing, onClose, onDone }: Props) {
  const firstEdge = state.edges?.[0]?.id ?? "";
  const [d, setD] = useState<Draft>(() => {
    if (editing !== null) {
      return draftOf(editing);
    }
    const draft = newDraft(firstEdge, "");
    draft.targets[0].siteId = siteChoices(state, firstEdge)[0]?.value ?? "";
    return draft;
  });
  const [at, setAt] = useState(0);
  const [busy, setBusy] = useState(false);
  const set = (patch: Partial<Draft>) => setD({ ...d, ...patch });
  const setTarget = (i: number, patch: Partial<TargetDraft>) =>
    set({ targets: d.targets.map((t, k) => (k === i ? { ...t, ...patch } : t)) });
  const steps = stepsOf(d, editing !== null);
  const step = steps[Math.min(at, steps.length - 1)];
  const last = at >= steps.length - 1;

  const submit = async () => {
    setBusy(true);
    const planned = plan(d, editing);
    try {
      const first = editing !== null ? await api.updateMapping(orgId, editing.id, planned[0].input) : await api.createMapping(orgId, planned[0].input);
      for (const more of planned.slice(1)) {
        const input = d.kind === "redirect" ? { ...more.input, name: `${first.name} (HTTP)` } : more.input;
        try {
          await api.createMapping(orgId, input);
        } catch (err) {
          failed(more.failure + (err instanceof Error ? err.message : String(err)));
        }
      }
      confirmed(editing !== null ? `Saved ${first.name}.` : `Created ${first.name}.`);
      onDone();
    } catch (err) {
      showError(err);
    } finally {
      setBusy(false);
    }
  };

  const sites = siteChoices(state, d.edgeId);
  return (
    <Dialog title={editing !== null ? `Edit ${editing.name}` : "Add resource"} onClose={onClose} form wide>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (last) {
            void submit();
          } else {
            setAt(at + 1);
          }
        }}
      >
        <h3>
          Step {at + 1} of {steps.length}: {stepTitles[step]}
        </h3>
        {step === "kind" && (
          <RadioGroup legend="Kind" value={d.kind} choices={kinds} onChange={(v) => set({ kind: v as Draft["kind"], redirectHttp: v === "https" })} />
        )}
        {step === "targets" && (
          <>
            <SelectField
              label="Edge"
              value={d.edgeId}
              choices={(state.edges ?? []).map((e) => ({ value: e.id, label: e.name }))}
              onChange={(v) => set({ edgeId: v, bindIp: "0.0.0.0" })}
            />
            {d.targets.map((t, i) => (
              <fieldset key={i}>
                <legend>Target {i + 1}</legend>
                <SelectField label="Site" value={t.siteId} choices={sites} onChange={(v) => setTarget(i, { siteId: v })} />
                <TargetPicker orgId={orgId} siteId={t.siteId} onPick={(host, port) => setTarget(i, { host, port: String(port) })} />
                <TextField label="Host" value={t.host} onInput={(v) => setTarget(i, { host: v })} required />
                <TextField label="Port" value={t.port} onInput={(v) => setTarget(i, { port: v })} inputMode="numeric" required />
                {d.targets.length > 1 && (
                  <button type="button" class="secondary" onClick={() => set({ targets: d.targets.filter((_, k) => k !== i) })}>
                    Remove target {i + 1}
                  </button>
                )}
              </fieldset>
            ))}
            <button type="button" class="secondary" onClick={() => set({ targets: [...d.targets, { siteId: sites[0]?.value ?? "", host: "", port: "" }] })}>
              Add target
            </button>
          </>
        )}
        {step === "address" && (
          <>
            {d.kind === "redirect" && (
              <SelectField label="Edge" value={d.edgeId} choices={(state.edges ?? []).map((e) => ({ value: e.id, label: e.name }))} onChange={(v) => set({ edgeId: v, bindIp: "0.0.0.0" })} />
            )}
            {carriesHostname(d.kind) && <TextField label="Hostname" value={d.hostname} onInput={(v) => set({ hostname: v })} placeholder="app.example.com" required />}
            {d.kind !== "redirect" && (
              <TextField
                label="Public port"
                value={d.port}
                onInput={(v) => set({ port: v })}
                hint={`Leave empty for ${defaultPort(d) || "the first target's port"}.${allowsRange(d.kind) ? " A range is written first-last." : ""}`}
              />
            )}
            <SelectField label="Public address" value={d.bindIp} choices={addressChoices(state, d.edgeId)} onChange={(v) => set({ bindIp: v })} />
            {d.kind === "https" && <Checkbox label="Redirect plain HTTP on port 80 to HTTPS" checked={d.redirectHttp} onChange={(v) => set({ redirectHttp: v })} />}
            {d.kind === "redirect" && (
              <>
                <TextField label="Redirect to" type="url" value={d.redirectTo} onInput={(v) => set({ redirectTo: v })} placeholder="https://www.example.com" required />
                <Checkbox label="Permanent redirect (301)" checked={d.redirectPermanent} onChange={(v) => set({ redirectPermanent: v })} />
                <Checkbox label="Keep the path" checked={d.redirectKeepPath} onChange={(v) => set({ redirectKeepPath: v })} />
                {editing === null && <Checkbox label="Also redirect plain HTTP on port 80" checked={d.alsoHttp} onChange={(v) => set({ alsoHttp: v })} />}
              </>
            )}
          </>
        )}
        {step === "access" && (
          <>
            <fieldset>
              <legend>Sign-in methods</legend>
              <Checkbox label="Server accounts" checked={d.sso} onChange={(v) => set({ sso: v })} />
              <Checkbox label="Shared password" checked={d.usePassword} onChange={(v) => set({ usePassword: v })} />
              <Checkbox label="PIN" checked={d.usePin} onChange={(v) => set({ usePin: v })} />
              <Checkbox label="E-mailed code" checked={d.email} onChange={(v) => set({ email: v })} />
            </fieldset>
            {d.sso && (
              <fieldset>
                <legend>Roles that may sign in</legend>
                {(state.roles ?? []).map((r) => (
                  <Checkbox
                    key={r.id}
                    label={r.name}
                    checked={d.roles.includes(r.id)}
                    onChange={(v) => set({ roles: v ? [...d.roles, r.id] : d.roles.filter((x) => x !== r.id) })}
                  />
                ))}
              </fieldset>
            )}
            {d.usePassword && (
              <TextField label="Password" type="password" value={d.password} onInput={(v) => set({ password: v })} autocomplete="new-password" hint={editing?.auth.password ? "Leave empty to keep the current password." : "At least 6 characters."} />
            )}
            {d.usePin && <TextField label="PIN" value={d.pin} onInput={(v) => set({ pin: v })} inputMode="numeric" hint={editing?.auth.pin ? "Leave empty to keep the current PIN." : "4 to 12 digits."} />}
            {d.email && <TextArea label="E-mail addresses" value={d.mails} onInput={(v) => set({ mails: v })} hint="One per line; *@example.com allows a whole domain." />}
            <TextField label="Hours to stay signed in" value={d.hours} onInput={(v) => set({ hours: v })} inputMode="numeric" />
          </>
        )}
        {step === "review" && (
          <>
            <TextField label="Name" value={d.name} onInput={(v) => set({ name: v })} />
            <TextField label="Tags" value={d.tags} onInput={(v) => set({ tags: v })} hint="Separated by commas." />
            <dl class="review">
              <dt>Kind</dt>
              <dd>{kinds.find((k) => k.value === d.kind)?.label}</dd>
              <dt>Edge</dt>
              <dd>{(state.edges ?? []).find((e) => e.id === d.edgeId)?.name ?? "none"}</dd>
              {carriesHostname(d.kind) && (
                <>
                  <dt>Hostname</dt>
                  <dd>{d.hostname}</dd>
                </>
              )}
              <dt>Public port</dt>
              <dd>{d.kind === "redirect" ? 443 : d.port || defaultPort(d)}</dd>
              {d.kind !== "redirect" && (
                <>
                  <dt>Targets</dt>
                  <dd>{d.targets.map((t) => `${t.host}:${t.port}`).join(", ")}</dd>
                </>
              )}
            </dl>
          </>
        )}
        <div class="actions">
          {at > 0 && (
            <button type="button" class="secondary" onClick={() => setAt(at - 1)}>
              Back
            </button>
          )}
          <button type="submit" disabled={busy}>
            {last ? (editing !== null ? "Save" : "Create resource") : "Next"}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
