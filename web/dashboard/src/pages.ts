// Every page of the dashboard, in the order of the navigation. The first page a user may see
// is where a page they may not see sends them.

import { page, type PageDef } from "./frame/registry";
import { AccessPage, loadAccess } from "./pages/access";
import { AccountPage, loadAccount } from "./pages/account";
import { AlertsPage, loadAlerts, loadServerAlerts, ServerAlertsPage } from "./pages/alerts/page";
import { AuditPage, loadAudit } from "./pages/audit";
import { AppsPage, loadApps } from "./pages/apps";
import { DomainsPage } from "./pages/domains";
import { EdgesPage, edgesRefresh, loadEdges } from "./pages/edges/page";
import { loadLogs, LogsPage, logsRefresh } from "./pages/logs";
import { loadMail, MailPage } from "./pages/mail/page";
import { loadOrganizations, OrganizationsPage } from "./pages/organizations";
import { loadResources, ResourcesPage } from "./pages/resources/page";
import { loadSettings, SettingsPage } from "./pages/settings/page";
import { loadSites, SitesPage } from "./pages/sites/page";
import { loadSso, SsoPage } from "./pages/sso";
import { loadUsers, UsersPage } from "./pages/users";

export const pages: PageDef[] = [
  page({ path: "/apps", title: "My apps", audience: "member", orgPage: false, refresh: true, load: loadApps, View: AppsPage }),
  page({ path: "/resources", title: "Resources", audience: "orgAdmin", orgPage: true, refresh: true, load: loadResources, View: ResourcesPage }),
  page({ path: "/sites", title: "Sites", audience: "orgAdmin", orgPage: true, refresh: true, load: loadSites, View: SitesPage }),
  page({ path: "/domains", title: "Domains", audience: "orgAdmin", orgPage: true, refresh: false, View: DomainsPage }),
  page({ path: "/mail-egress", title: "Mail egress", audience: "orgAdmin", orgPage: true, refresh: true, load: loadMail, View: MailPage }),
  page({ path: "/alerts", title: "Alerts", audience: "orgAdmin", orgPage: true, refresh: true, load: loadAlerts, View: AlertsPage }),
  page({ path: "/access", title: "Access control", audience: "orgAdmin", orgPage: true, refresh: false, load: loadAccess, View: AccessPage }),
  page({ path: "/logs", title: "Logs", audience: "orgAdmin", orgPage: true, refresh: logsRefresh, load: loadLogs, View: LogsPage }),
  page({ path: "/account", title: "Account", audience: "user", orgPage: false, refresh: false, load: loadAccount, View: AccountPage }),
  page({ path: "/server/edges", title: "Edges", audience: "serverAdmin", orgPage: false, refresh: edgesRefresh, load: loadEdges, View: EdgesPage }),
  page({ path: "/server/organizations", title: "Organizations", audience: "serverAdmin", orgPage: false, refresh: false, load: loadOrganizations, View: OrganizationsPage }),
  page({ path: "/server/users", title: "Users", audience: "serverAdmin", orgPage: false, refresh: false, load: loadUsers, View: UsersPage }),
  page({ path: "/server/sso", title: "Single sign-on", audience: "serverAdmin", orgPage: false, refresh: false, load: loadSso, View: SsoPage }),
  page({ path: "/server/settings", title: "Settings", audience: "serverAdmin", orgPage: false, refresh: false, load: loadSettings, View: SettingsPage }),
  page({ path: "/server/alerts", title: "Server alerts", audience: "serverAdmin", orgPage: false, refresh: false, load: loadServerAlerts, View: ServerAlertsPage }),
  page({ path: "/server/audit", title: "Audit log", audience: "serverAdmin", orgPage: false, refresh: false, load: loadAudit, View: AuditPage }),
];
