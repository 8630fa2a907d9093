// The Settings page (server administrators): general settings, the mail server, monitor
// synchronisation and the server's own update, each a card of its own.

import * as api from "../../api";
import type { PageProps } from "../../frame/registry";
import type { SettingsDoc, UpdateLog } from "../../types";
import { GeneralCard } from "./general";
import { MailCard } from "./mail";
import { MonitorCard } from "./monitors";
import { UpdateCard } from "./update";

export interface SettingsData {
  doc: SettingsDoc;
  update: UpdateLog;
}

export const loadSettings = async (): Promise<SettingsData> => {
  const [doc, update] = await Promise.all([api.settings(), api.serverUpdateStatus()]);
  return { doc, update };
};

export function SettingsPage({ ctx, data }: PageProps<SettingsData>) {
  return (
    <>
      <GeneralCard ctx={ctx} stored={data.doc.settings} />
      <MailCard ctx={ctx} doc={data.doc} />
      <MonitorCard ctx={ctx} doc={data.doc} />
      <UpdateCard ctx={ctx} status={data.update} />
    </>
  );
}
