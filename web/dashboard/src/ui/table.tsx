// A table of records with a caption, one column per field and a text for when it is empty.
// With rowSig, a row is drawn again only when its signature changed, so a refresh of a long
// list costs what changed. A signature is a text, or a list of what the row shows (compared
// item by item, objects by identity, which suits answers that keep their unchanged parts).
// With pageSize, a long list is drawn one page at a time with buttons to the pages before and
// after: the browser then lays out and paints a bounded number of rows however long the list.

import type { ComponentChildren } from "preact";
import { memo } from "preact/compat";
import { useState } from "preact/hooks";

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
  pageSize?: number;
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

interface PagerProps {
  caption: string;
  first: number;
  shown: number;
  total: number;
  onMove: (by: number) => void;
}

// The end buttons are marked unavailable rather than disabled: a disabled button drops the
// keyboard focus, and someone paging with Enter would lose their place at the last page.
function Pager({ caption, first, shown, total, onMove }: PagerProps) {
  const what = caption.toLowerCase();
  const move = (by: number, possible: boolean) => () => {
    if (possible) {
      onMove(by);
    }
  };
  const atStart = first === 0;
  const atEnd = first + shown >= total;
  return (
    <nav class="pager" aria-label={`Pages of ${what}`}>
      <button type="button" class="secondary" aria-label={`Previous page of ${what}`} aria-disabled={atStart} onClick={move(-1, !atStart)}>
        Previous page
      </button>
      <span role="status">{`${first + 1}–${first + shown} of ${total}`}</span>
      <button type="button" class="secondary" aria-label={`Next page of ${what}`} aria-disabled={atEnd} onClick={move(1, !atEnd)}>
        Next page
      </button>
    </nav>
  );
}

export function Table<R>({ caption, columns, rows, rowKey, empty, rowSig, pageSize }: TableProps<R>) {
  const [wanted, setPage] = useState(0);
  if (rows.length === 0) {
    return (
      <section class="table-empty">
        <h3>{caption}</h3>
        <p>{empty}</p>
      </section>
    );
  }
  const size = pageSize ?? rows.length;
  // A list that shrank (a filter, closed rows) shows its last page rather than an empty one.
  const page = Math.min(wanted, Math.ceil(rows.length / size) - 1);
  const shown = rows.slice(page * size, (page + 1) * size);
  const headers = columns.map((c) => c.header);
  return (
    <>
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
          {shown.map((r) => (
            <Row
              key={rowKey(r)}
              sig={rowSig === undefined ? "" : rowSig(r)}
              headers={headers}
              cells={() => columns.map((c) => c.cell(r))}
            />
          ))}
        </tbody>
      </table>
      {rows.length > size && <Pager caption={caption} first={page * size} shown={shown.length} total={rows.length} onMove={(by) => setPage(page + by)} />}
    </>
  );
}
