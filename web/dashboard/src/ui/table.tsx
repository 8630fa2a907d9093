// A table of records with a caption, one column per field and a text for when it is empty.
// With rowSig, a row is drawn again only when its signature changed, so a refresh of a long
// list costs what changed.

import type { ComponentChildren } from "preact";
import { memo } from "preact/compat";

export interface Column<R> {
  header: string;
  cell: (row: R) => ComponentChildren;
}

export interface TableProps<R> {
  caption: string;
  columns: Column<R>[];
  rows: R[];
  rowKey: (row: R) => string;
  empty: string;
  rowSig?: (row: R) => string;
}

interface RowProps {
  sig: string;
  cells: () => ComponentChildren[];
  headers: string[];
}

const Row = memo(
  ({ cells, headers }: RowProps) => (
    <tr>
      {cells().map((c, i) => (
        <td key={headers[i]}>{c}</td>
      ))}
    </tr>
  ),
  (a, b) => a.sig !== "" && a.sig === b.sig,
);

export function Table<R>({ caption, columns, rows, rowKey, empty, rowSig }: TableProps<R>) {
  if (rows.length === 0) {
    return (
      <section class="table-empty">
        <h3>{caption}</h3>
        <p>{empty}</p>
      </section>
    );
  }
  return (
    <table>
      <caption>{caption}</caption>
      <thead>
        <tr>
          {columns.map((c) => (
            <th key={c.header} scope="col">
              {c.header}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.map((r) => (
          <Row
            key={rowKey(r)}
            sig={rowSig === undefined ? "" : rowSig(r)}
            headers={columns.map((c) => c.header)}
            cells={() => columns.map((c) => c.cell(r))}
          />
        ))}
      </tbody>
    </table>
  );
}
