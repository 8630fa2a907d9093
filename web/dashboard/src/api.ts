// The typed client of the server's JSON API: one function per route the dashboard calls. Every
// failure becomes an ApiError with the server's "error" text (or the status text). A 401 from a
// route that needs a session tells the frame once that the session ended.

import { Kept, parseJson } from "./kept";
import type * as T from "./types";

export class ApiError extends Error {
  constructor(
    message: string,
    readonly status: number,
    // The session had ended; the frame already went back to the sign-in page.
    readonly sessionEnded = false,
  ) {
    super(message);
  }
}

// Routes whose 401 is an answer about the credentials given, not an ended session.
const answersSignedOut = new Set(["POST /api/login", "POST /api/login/totp", "GET /api/me", "GET /api/public"]);

let onSessionEnded: () => void = () => {};

export function whenSessionEnds(handler: () => void): void {
  onSessionEnded = handler;
}

// A Blob body (an uploaded file) travels as its raw bytes; any other body as JSON. With kept, a
// successful answer goes through that slot (see kept.ts).
async function call<R>(method: string, path: string, body?: unknown, kept?: Kept): Promise<R> {
  const raw = body instanceof Blob;
  let reply: Response;
  try {
    reply = await fetch(path, {
      method,
      headers: body === undefined ? {} : { "Content-Type": raw ? "application/octet-stream" : "application/json" },
      body: body === undefined ? undefined : raw ? body : JSON.stringify(body),
      credentials: "same-origin",
    });
  } catch (err) {
    throw new ApiError(err instanceof Error ? err.message : String(err), 0);
  }
  const text = await reply.text();
  if (reply.ok && kept !== undefined) {
    return kept.take(path, text) as R;
  }
  const parsed = parseJson(text);
  if (!reply.ok) {
    const shown =
      parsed !== null && typeof parsed === "object" && typeof (parsed as { error?: unknown }).error === "string"
        ? (parsed as { error: string }).error
        : reply.statusText || `HTTP ${reply.status}`;
    const route = `${method} ${path.split("?")[0]}`;
    const ended = reply.status === 401 && !answersSignedOut.has(route);
    if (ended) {
      onSessionEnded();
    }
    throw new ApiError(shown, reply.status, ended);
  }
  return parsed as R;
}

const seg = encodeURIComponent;
const org = (id: string) => `/api/orgs/${seg(id)}`;

// Start, sign-in and invitations.
export const getPublic = () => call<T.PublicInfo>("GET", "/api/public");
export const setup = (b: T.SetupBody) => call<T.Ok>("POST", "/api/setup", b);
export const login = (email: string, password: string) =>
  call<T.LoginReply>("POST", "/api/login", { email, password });
export const loginTotp = (ticket: string, code: string) =>
  call<T.Ok>("POST", "/api/login/totp", { ticket, code });
export const logout = () => call<T.Ok>("POST", "/api/logout");
export const inviteInfo = (token: string) => call<T.InviteInfo>("GET", `/api/invites/${seg(token)}`);
export const acceptInvite = (token: string, name: string, password: string) =>
  call<T.Ok>("POST", "/api/invites/accept", { token, name, password });

// The account.
export const getMe = () => call<T.Me>("GET", "/api/me");
export const putMe = (name: string) => call<T.Ok>("PUT", "/api/me", { name });
export const changePassword = (current: string, next: string) =>
  call<T.Ok>("POST", "/api/me/password", { current, new: next });
export const totpSetup = () => call<T.TotpSetup>("POST", "/api/me/2fa/setup");
export const totpEnable = (code: string) => call<{ backupCodes: string[] }>("POST", "/api/me/2fa/enable", { code });
export const totpDisable = (password: string, code: string) =>
  call<T.Ok>("POST", "/api/me/2fa/disable", { password, code });
export const sessions = () => call<T.SessionEntry[] | null>("GET", "/api/me/sessions");
export const revokeSession = (id: string) => call<T.Ok>("DELETE", `/api/me/sessions/${seg(id)}`);
export const revokeOtherSessions = () => call<T.Ok>("POST", "/api/me/sessions/revoke-others");
export const myResources = () => call<T.MyResource[] | null>("GET", "/api/me/resources");

// The organization's state and traffic; the refresh asks for both every few seconds.
const keptState = new Kept();
const keptHistory = new Kept();
export const orgState = (o: string) => call<T.OrgState>("GET", `${org(o)}/state`, undefined, keptState);
export const trafficHistory = (o: string) =>
  call<Record<string, number[]> | null>("GET", `${org(o)}/traffic?hours=24`, undefined, keptHistory);
export const trafficDetail = (o: string, id: string, range: T.TrafficRange) =>
  call<T.TrafficDetail>("GET", `${org(o)}/traffic/${seg(id)}?range=${range}`);

// Mappings and their share links.
export const createMapping = (o: string, m: T.MappingInput) => call<T.Mapping>("POST", `${org(o)}/mappings`, m);
export const updateMapping = (o: string, id: string, m: T.MappingInput) =>
  call<T.Mapping>("PUT", `${org(o)}/mappings/${seg(id)}`, m);
export const deleteMapping = (o: string, id: string) => call<T.Ok>("DELETE", `${org(o)}/mappings/${seg(id)}`);
export const revokeVisitors = (o: string, id: string) =>
  call<T.Ok>("POST", `${org(o)}/mappings/${seg(id)}/revoke`);
export const shareLinks = (o: string, id: string) =>
  call<T.ShareLink[] | null>("GET", `${org(o)}/mappings/${seg(id)}/shares`);
export const createShareLink = (o: string, id: string, b: T.ShareBody) =>
  call<{ url: string }>("POST", `${org(o)}/mappings/${seg(id)}/shares`, b);
export const deleteShareLink = (o: string, id: string, share: string) =>
  call<T.Ok>("DELETE", `${org(o)}/mappings/${seg(id)}/shares/${seg(share)}`);

// Logs, newest first, 200 at a time; "before" pages to older entries.
export const orgLogs = <E>(o: string, query: T.LogQuery, before: number) => {
  const params = new URLSearchParams({ kind: query.kind, limit: "200" });
  for (const key of ["q", "mapping", "status", "result"] as const) {
    if (query.kind === "access" && query[key] !== "") {
      params.set(key, query[key]);
    }
  }
  if (before > 0) {
    params.set("before", String(before));
  }
  return call<E[] | null>("GET", `${org(o)}/logs?${params}`);
};

// Sites.
export const versions = () => call<Record<string, string> | null>("GET", "/api/versions");
export const createSite = (o: string, name: string) => call<T.Site>("POST", `${org(o)}/sites`, { name });
export const updateSite = (o: string, id: string, name: string, tags: string[]) =>
  call<T.Ok>("PUT", `${org(o)}/sites/${seg(id)}`, { name, tags });
export const deleteSite = (o: string, id: string) => call<T.Ok>("DELETE", `${org(o)}/sites/${seg(id)}`);
export const siteContainers = (o: string, id: string) =>
  call<T.Container[] | null>("GET", `${org(o)}/sites/${seg(id)}/containers`);
export const siteDiscovered = (o: string, id: string) =>
  call<T.DiscoveredService[] | null>("GET", `${org(o)}/sites/${seg(id)}/discovered`);
export const updateSiteAgent = (o: string, id: string) => call<T.Ok>("POST", `${org(o)}/sites/${seg(id)}/update`);
export const siteUpdateLog = (o: string, id: string) =>
  call<T.UpdateLog>("GET", `${org(o)}/sites/${seg(id)}/update/log`);

// Domains.
export const addDomain = (o: string, b: T.DomainBody) => call<T.Domain>("POST", `${org(o)}/domains`, b);
export const deleteDomain = (o: string, id: string) => call<T.Ok>("DELETE", `${org(o)}/domains/${seg(id)}`);
export const checkDomain = (o: string, id: string) =>
  call<T.DomainCheck>("POST", `${org(o)}/domains/${seg(id)}/check`);

// Edges.
export const edges = () => call<T.Edge[] | null>("GET", "/api/edges");
export const createEdge = (b: T.EdgeBody) => call<T.Edge>("POST", "/api/edges", b);
export const updateEdge = (id: string, b: T.EdgeBody) => call<T.Edge>("PUT", `/api/edges/${seg(id)}`, b);
export const deleteEdge = (id: string) => call<T.Ok>("DELETE", `/api/edges/${seg(id)}`);
export const updateEdgeAgent = (id: string) => call<T.Ok>("POST", `/api/edges/${seg(id)}/update`);
export const edgeUpdateLog = (id: string) => call<T.UpdateLog>("GET", `/api/edges/${seg(id)}/update/log`);

// Organizations, members, roles, invitations and API keys.
export const orgs = () => call<T.Org[] | null>("GET", "/api/orgs");
export const members = (o: string) => call<T.Member[] | null>("GET", `${org(o)}/members`);
export const setMemberRole = (o: string, user: string, roleId: string) =>
  call<T.Ok>("PUT", `${org(o)}/members/${seg(user)}`, { roleId });
export const removeMember = (o: string, user: string) => call<T.Ok>("DELETE", `${org(o)}/members/${seg(user)}`);
export const createRole = (o: string, name: string, admin: boolean) =>
  call<T.Role>("POST", `${org(o)}/roles`, { name, admin });
export const deleteRole = (o: string, id: string) => call<T.Ok>("DELETE", `${org(o)}/roles/${seg(id)}`);
export const invites = (o: string) => call<T.Invite[] | null>("GET", `${org(o)}/invites`);
export const createInvite = (o: string, email: string, roleId: string) =>
  call<T.InviteMade>("POST", `${org(o)}/invites`, { email, roleId });
export const deleteInvite = (o: string, id: string) => call<T.Ok>("DELETE", `${org(o)}/invites/${seg(id)}`);
export const apiKeys = (o: string) => call<T.ApiKey[] | null>("GET", `${org(o)}/apikeys`);
export const createApiKey = (o: string, name: string) => call<T.ApiKeyMade>("POST", `${org(o)}/apikeys`, { name });
export const deleteApiKey = (o: string, id: string) => call<T.Ok>("DELETE", `${org(o)}/apikeys/${seg(id)}`);
export const createOrg = (name: string, allowLocal: boolean) => call<T.Org>("POST", "/api/orgs", { name, allowLocal });
export const setLocalAccess = (o: string, allowLocal: boolean) => call<T.Ok>("PUT", org(o), { allowLocal });
export const deleteOrg = (o: string) => call<T.Ok>("DELETE", org(o));

// Server administration.
export const accounts = () => call<T.Account[] | null>("GET", "/api/admin/users");
export const changeAccount = (id: string, c: T.AccountChange) => call<T.Ok>("PUT", `/api/admin/users/${seg(id)}`, c);
export const deleteAccount = (id: string) => call<T.Ok>("DELETE", `/api/admin/users/${seg(id)}`);
export const serverAudit = () => call<T.AuditEntry[] | null>("GET", "/api/admin/audit");
export const idps = () => call<T.IdP[] | null>("GET", "/api/admin/idps");
export const createIdp = (b: Omit<T.IdP, "id">) => call<T.Ok>("POST", "/api/admin/idps", b);
export const updateIdp = (id: string, b: Omit<T.IdP, "id">) => call<T.Ok>("PUT", `/api/admin/idps/${seg(id)}`, b);
export const deleteIdp = (id: string) => call<T.Ok>("DELETE", `/api/admin/idps/${seg(id)}`);

// Mail relays, DKIM keys and DMARC reports; a report file is uploaded as its raw bytes.
export const createMailEgress = (o: string, b: T.MailEgressInput) => call<T.MailEgressView>("POST", `${org(o)}/mail-egress`, b);
export const updateMailEgress = (o: string, id: string, b: T.MailEgressInput) =>
  call<T.MailEgressView>("PUT", `${org(o)}/mail-egress/${seg(id)}`, b);
export const deleteMailEgress = (o: string, id: string) => call<T.Ok>("DELETE", `${org(o)}/mail-egress/${seg(id)}`);
export const dkimKeys = (o: string) => call<T.DkimKey[] | null>("GET", `${org(o)}/dkim`);
export const createDkimKey = (o: string, domain: string, selector: string) =>
  call<T.DkimKey>("POST", `${org(o)}/dkim`, { domain, selector });
export const deleteDkimKey = (o: string, id: string) => call<T.Ok>("DELETE", `${org(o)}/dkim/${seg(id)}`);
export const dmarcDomains = (o: string) => call<T.DmarcDomain[] | null>("GET", `${org(o)}/dmarc`);
export const uploadDmarc = (o: string, file: Blob) => call<T.DmarcUploaded>("POST", `${org(o)}/dmarc`, file);
export const deleteDmarcDomain = (o: string, domain: string) => call<T.Ok>("DELETE", `${org(o)}/dmarc/${seg(domain)}`);

// Alerts: the same routes for an organization and, with the organization empty, for the
// server; timing and traffic thresholds belong to organizations only.
const alerts = (o: string) => (o === "" ? "/api/admin/alerts" : `${org(o)}/alerts`);
export const alertOverview = (o: string) => call<T.AlertOverview>("GET", alerts(o));
export const createChannel = (o: string, b: T.ChannelBody) =>
  call<{ id: string }>("POST", `${alerts(o)}/channels`, b);
export const updateChannel = (o: string, id: string, b: T.ChannelBody) =>
  call<{ id: string }>("PUT", `${alerts(o)}/channels/${seg(id)}`, b);
export const deleteChannel = (o: string, id: string) => call<T.Ok>("DELETE", `${alerts(o)}/channels/${seg(id)}`);
export const testChannel = (o: string, id: string) => call<T.Ok>("POST", `${alerts(o)}/channels/${seg(id)}/test`);
export const setAlertTiming = (o: string, debounceMin: number, repeatHours: number) =>
  call<T.Ok>("PUT", `${org(o)}/alerts/settings`, { debounceMin, repeatHours });
export const setTrafficAlerts = (o: string, spikeFactor: number, dailyMb: number) =>
  call<T.Ok>("PUT", `${org(o)}/alerts/traffic`, { spikeFactor, dailyMb });

// Server settings and the server's own update.
export const settings = () => call<T.SettingsDoc>("GET", "/api/admin/settings");
export const putSettings = (s: T.ServerSettings) => call<T.Ok>("PUT", "/api/admin/settings", s);
export const sendTestMail = () => call<T.Ok>("POST", "/api/admin/settings/test-mail");
export const syncMonitors = () => call<T.SyncStatus>("POST", "/api/admin/settings/vintrel-sync");
export const checkServerUpdate = () => call<T.UpdateCheck>("GET", "/api/admin/update");
export const applyServerUpdate = () => call<{ started: boolean }>("POST", "/api/admin/update/apply");
export const serverUpdateStatus = () => call<T.UpdateLog>("GET", "/api/admin/update/status");
