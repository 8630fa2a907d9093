// Agent releases: the newest ones the server knows, and how versions compare.

import * as api from "./api";

// "v1.2.3" is older than "v1.3.0"; texts of another form compare as not older, so an odd
// version never offers an update.
export function older(version: string, latest: string): boolean {
  const parse = (v: string) => /^v(\d+)\.(\d+)\.(\d+)$/.exec(v)?.slice(1).map(Number);
  const a = parse(version);
  const b = parse(latest);
  if (a === undefined || b === undefined) {
    return false;
  }
  for (let i = 0; i < 3; i++) {
    if (a[i] !== b[i]) {
      return a[i] < b[i];
    }
  }
  return false;
}

export type Versions = Record<string, string>;

// The latest releases, asked for once: the server may take a while to learn them, so a page is
// drawn without them and again (through redraw) once they are known.
let latest: Versions | null = null;
let asked = false;

export function latestReleases(redraw: () => void): Versions {
  if (!asked) {
    asked = true;
    api.versions().then(
      (v) => {
        latest = v ?? {};
        redraw();
      },
      () => {
        latest = {};
      },
    );
  }
  return latest ?? {};
}
