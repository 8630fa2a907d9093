// What the Mail egress page computes from a relay: its status word, how it delivers, and the
// whole record to send back when only one field changes.

import type { MailEgressInput, MailEgressView } from "../../types";

export type RelayStatus = "Paused" | "Waiting" | "Error" | "Listening";

export function relayStatus(r: MailEgressView): RelayStatus {
  if (!r.enabled) {
    return "Paused";
  }
  if (!r.statusKnown) {
    return "Waiting";
  }
  return r.status !== "" ? "Error" : "Listening";
}

export const delivery = (r: MailEgressView) => (r.smarthost !== "" ? `via ${r.smarthost}` : "direct delivery");

// The stored record as a body; the empty password keeps the stored one.
export function inputOf(r: MailEgressView): MailEgressInput {
  return {
    name: r.name,
    siteId: r.siteId,
    edgeId: r.edgeId,
    listen: r.listen,
    sourceIp: r.sourceIp,
    heloName: r.heloName,
    smarthost: r.smarthost,
    requireTls: r.requireTls,
    ratePerMinute: r.ratePerMinute,
    username: r.username ?? "",
    password: "",
    enabled: r.enabled,
  };
}
