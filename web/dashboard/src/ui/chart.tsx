// Traffic charts drawn as inline SVG: a sparkline for a table row and a line chart with its
// scale for the traffic dialog.

export function Sparkline({ values, label }: { values: number[]; label: string }) {
  const w = 96;
  const h = 24;
  const max = Math.max(1, ...values);
  const step = values.length > 1 ? w / (values.length - 1) : w;
  const d = values
    .map((v, i) => `${i === 0 ? "M" : "L"}${(i * step).toFixed(1)},${(h - 1 - (v / max) * (h - 2)).toFixed(1)}`)
    .join("");
  return (
    <svg class="spark" width={w} height={h} viewBox={`0 0 ${w} ${h}`} role="img" aria-label={label}>
      <path d={d} fill="none" stroke="currentColor" stroke-width="1.5" />
    </svg>
  );
}

export function LineChart({ values, times, label }: { values: number[]; times: number[]; label: string }) {
  const w = 640;
  const h = 200;
  const pad = 4;
  const max = Math.max(1, ...values);
  const step = values.length > 1 ? (w - 2 * pad) / (values.length - 1) : 0;
  const d = values
    .map((v, i) => `${i === 0 ? "M" : "L"}${(pad + i * step).toFixed(1)},${(h - pad - (v / max) * (h - 2 * pad)).toFixed(1)}`)
    .join("");
  const first = times.length > 0 ? new Date(times[0] * 1000).toLocaleString() : "";
  const last = times.length > 0 ? new Date(times[times.length - 1] * 1000).toLocaleString() : "";
  return (
    <figure class="chart">
      <svg viewBox={`0 0 ${w} ${h}`} role="img" aria-label={label} preserveAspectRatio="none">
        <line x1={pad} y1={h - pad} x2={w - pad} y2={h - pad} stroke="currentColor" stroke-opacity="0.3" />
        <path d={d} fill="none" stroke="var(--accent)" stroke-width="2" />
      </svg>
      <figcaption>
        <span>{first}</span>
        <span>peak {bytes(max)} per point</span>
        <span>{last}</span>
      </figcaption>
    </figure>
  );
}

export function bytes(n: number): string {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = n;
  let u = 0;
  while (v >= 1000 && u < units.length - 1) {
    v /= 1000;
    u++;
  }
  return `${u === 0 ? v : v.toFixed(1)} ${units[u]}`;
}
