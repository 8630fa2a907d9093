// The Alerts page (an organization's) and the Server alerts page (the server-wide alerts, such
// as offline edges): open alerts, channels, history and, for an organization, timing and
// traffic thresholds.

import * as api from "../../api";
import type { PageContext, PageProps } from "../../frame/registry";
import type { AlertOverview } from "../../types";
import { AlertHistory, OpenAlerts } from "./activity";
import { Channels } from "./channels";
import { Thresholds } from "./thresholds";

export const loadAlerts = (ctx: PageContext): Promise<AlertOverview> => api.alertOverview(ctx.orgId);

export const loadServerAlerts = (): Promise<AlertOverview> => api.alertOverview("");

export function AlertsPage({ ctx, data }: PageProps<AlertOverview>) {
  const trusted = ctx.me.serverAdmin || ctx.state!.org.allowLocal;
  return (
    <>
      <OpenAlerts rows={data.active} />
      <Channels ctx={ctx} scope={ctx.orgId} channels={data.channels} trusted={trusted} emailConfigured={data.emailConfigured} />
      <Thresholds ctx={ctx} settings={data.settings} />
      <AlertHistory rows={data.history} />
    </>
  );
}

export function ServerAlertsPage({ ctx, data }: PageProps<AlertOverview>) {
  return (
    <>
      <p>Alerts about the server itself, such as an edge that stopped calling in. They are sent after 2 minutes and not repeated.</p>
      <OpenAlerts rows={data.active} />
      <Channels ctx={ctx} scope="" channels={data.channels} trusted emailConfigured={data.emailConfigured} />
      <AlertHistory rows={data.history} />
    </>
  );
}
