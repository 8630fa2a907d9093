// A table of records with a caption, one column per field and a text for when it is empty.
// With rowSig, a row is drawn again only when its signature changed, so a refresh of a long
// list costs what changed. A signature is a text, or a list of what the row shows (compared
// item by item, objects by identity, which suits answers that keep their unchanged parts).

import type { ComponentChildren } from "preact";
import { memo } from "preact/compat";

export interface Column<R> {
  header: string;
  cell: (row: R) => ComponentChildren;
}

export type RowSig = string | readonly unknown[];

export interface TableProps<R> {
  caption: string;
  columns: Column<R>[];
  rows: R[];
  rowKey: (row: R) => string;
  empty: string;
  rowSig?: (row: R) => RowSig;
}

interface RowProps {
  sig: RowSig;
  cells: () => ComponentChildren[];
  headers: string[];
}

function sameSig(a: RowSig, b: RowSig): boolean {
  if (typeof a === "string" || typeof b === "string") {
    return a !== "" && a === b;
  }
  return a.length === b.length && a.every((v, i) => v === b[i]);
}

const Row = memo(
  ({ cells, headers }: RowProps) => (
    <tr>
      {cells().map((c, i) => (
        <td key={headers[i]}>{c}</td>
      ))}
    </tr>
  ),
  (a, b) => sameSig(a.sig, b.sig),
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
  const headers = columns.map((c) => c.header);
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
            headers={headers}
            cells={() => columns.map((c) => c.cell(r))}
          />
        ))}
      </tbody>
    </table>
  );
}
