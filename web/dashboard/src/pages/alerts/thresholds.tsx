// An organization's alert timing (how long a problem lasts before anyone is told, how often a
// reminder follows) and its traffic thresholds (spikes, a daily amount).

import { useState } from "preact/hooks";
import * as api from "../../api";
import type { PageContext } from "../../frame/registry";
import type { AlertSettings } from "../../types";
import { act } from "../../ui/act";
import { Form, TextField } from "../../ui/fields";

function NumberField({ label, value, onInput, hint }: { label: string; value: string; onInput: (v: string) => void; hint: string }) {
  return <TextField label={label} type="number" inputMode="numeric" value={value} onInput={onInput} hint={hint} required />;
}

export function Thresholds({ ctx, settings }: { ctx: PageContext; settings: AlertSettings }) {
  const [debounce, setDebounce] = useState(String(settings.debounceMin));
  const [repeat, setRepeat] = useState(String(settings.repeatHours));
  const [spike, setSpike] = useState(String(settings.spikeFactor));
  const [daily, setDaily] = useState(String(settings.dailyMb));
  return (
    <section>
      <h2>Timing and traffic</h2>
      <h3>Alert timing</h3>
      <Form onSubmit={() => void act(() => api.setAlertTiming(ctx.orgId, Number(debounce), Number(repeat)), "Saved the alert timing.", ctx)} label="Alert timing">
        <NumberField label="Minutes a problem lasts before alerting" value={debounce} onInput={setDebounce} hint="1 to 120." />
        <NumberField label="Hours between reminders" value={repeat} onInput={setRepeat} hint="0 to 168; 0 sends no reminders." />
        <button type="submit">Save timing</button>
      </Form>
      <h3>Traffic alerts</h3>
      <Form onSubmit={() => void act(() => api.setTrafficAlerts(ctx.orgId, Number(spike), Number(daily)), "Saved the traffic alerts.", ctx)} label="Traffic alerts">
        <NumberField label="Spike factor" value={spike} onInput={setSpike} hint="Alert when traffic is 2 to 1000 times the usual; 0 turns it off." />
        <NumberField label="Daily limit in MB" value={daily} onInput={setDaily} hint="Alert when a day's traffic passes it; 0 turns it off." />
        <button type="submit">Save traffic alerts</button>
      </Form>
    </section>
  );
}
