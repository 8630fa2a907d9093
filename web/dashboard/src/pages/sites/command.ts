// The command line that starts a site agent for a site.

export function siteCommand(dashboardUrl: string, token: string): string {
  const server = dashboardUrl !== "" ? dashboardUrl : location.origin;
  return `pellix -lanterfell ${server} -token ${token} -docker`;
}

// "v1.2.3" older than "v1.3.0"; texts of another form compare as not older.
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
