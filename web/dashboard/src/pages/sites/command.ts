// The command line that starts a site agent for a site.

export function siteCommand(dashboardUrl: string, token: string): string {
  const server = dashboardUrl !== "" ? dashboardUrl : location.origin;
  return `pellix -lanterfell ${server} -token ${token} -docker`;
}
