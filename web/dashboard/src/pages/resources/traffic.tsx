// The traffic of one mapping, or of all of them: a chart of the chosen range and the top
// sources.

import { useEffect, useState } from "preact/hooks";
import * as api from "../../api";
import type { TrafficDetail, TrafficRange } from "../../types";
import { bytes, LineChart } from "../../ui/chart";
import { Dialog } from "../../ui/dialog";
import { showError } from "../../ui/notice";
import { Table } from "../../ui/table";

const ranges: TrafficRange[] = ["1h", "6h", "24h", "7d", "30d"];

export function TrafficDialog({ orgId, id, onClose }: { orgId: string; id: string; onClose: () => void }) {
  const [range, setRange] = useState<TrafficRange>("24h");
  const [detail, setDetail] = useState<TrafficDetail | null>(null);
  useEffect(() => {
    api.trafficDetail(orgId, id, range).then(setDetail, showError);
  }, [range]);
  const points = detail?.points ?? [];
  return (
    <Dialog title={detail === null ? "Traffic" : `Traffic of ${detail.name}`} onClose={onClose} wide>
      <div class="tabs" role="group" aria-label="Range">
        {ranges.map((r) => (
          <button key={r} type="button" class={r === range ? "" : "secondary"} aria-pressed={r === range} onClick={() => setRange(r)}>
            {r}
          </button>
        ))}
      </div>
      {detail !== null && (
        <>
          <LineChart values={points.map((p) => p.bytesIn + p.bytesOut)} times={points.map((p) => p.t)} label={`Bytes per ${detail.bucketSeconds === 60 ? "minute" : "hour"} over ${detail.range}`} />
          <p>
            {detail.total.conns} connections, {bytes(detail.total.bytesIn)} in, {bytes(detail.total.bytesOut)} out.
          </p>
          <Table
            caption={`Top sources over the last ${detail.sourcesHours} hours`}
            rows={detail.sources ?? []}
            rowKey={(s) => s.ip}
            empty="No sources recorded."
            columns={[
              { header: "Address", cell: (s) => s.ip },
              { header: "Connections", cell: (s) => String(s.conns) },
              { header: "In", cell: (s) => bytes(s.bytesIn) },
              { header: "Out", cell: (s) => bytes(s.bytesOut) },
            ]}
          />
        </>
      )}
    </Dialog>
  );
}
