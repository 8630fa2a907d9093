// My apps: the web resources the user may open, as links.

import * as api from "../api";
import type { PageProps } from "../frame/registry";
import type { MyResource } from "../types";
import { Table } from "../ui/table";

export const loadApps = async (): Promise<MyResource[]> => (await api.myResources()) ?? [];

export function AppsPage({ data }: PageProps<MyResource[]>) {
  return (
    <Table
      caption="Apps you can open"
      rows={data}
      rowKey={(r) => r.url}
      empty="Nothing is shared with you yet."
      columns={[
        { header: "App", cell: (r) => <a href={r.url} target="_blank" rel="noopener noreferrer">{r.name}</a> },
        { header: "Address", cell: (r) => r.url },
        { header: "Organization", cell: (r) => r.org },
      ]}
    />
  );
}
