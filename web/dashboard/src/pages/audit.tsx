// The Audit log page (server administrators): the latest server-wide events, newest first.

import * as api from "../api";
import type { PageProps } from "../frame/registry";
import type { AuditEntry } from "../types";
import { AuditTable } from "../ui/audit";

export const loadAudit = async (): Promise<AuditEntry[]> => (await api.serverAudit()) ?? [];

export function AuditPage({ data }: PageProps<AuditEntry[]>) {
  return <AuditTable rows={data} />;
}
