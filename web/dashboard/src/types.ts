// The records the dashboard reads and sends, with the server's JSON keys. Each is written once
// here and used by the API client and the pages alike.

export interface Ok {
  ok: boolean;
}

export interface Provider {
  id: string;
  name: string;
}

export interface PublicInfo {
  needsSetup: boolean;
  providers: Provider[] | null;
}

export interface OrgBrief {
  id: string;
  name: string;
  role: string;
  admin: boolean;
}

export interface Me {
  id: string;
  email: string;
  name: string;
  serverAdmin: boolean;
  totpEnabled: boolean;
  hasPassword: boolean;
  orgs: OrgBrief[] | null;
  backupCodes: number;
  dashboardUrl: string;
}

export interface LoginReply {
  ok?: boolean;
  needTotp?: boolean;
  ticket?: string;
}

export interface SetupBody {
  orgName: string;
  name: string;
  email: string;
  password: string;
}

export interface InviteInfo {
  email: string;
  org: string;
  existing: boolean;
}

export interface SessionEntry {
  id: string;
  created: string;
  expires: string;
  ip: string;
  ua?: string;
  current: boolean;
}

export interface TotpSetup {
  secret: string;
  uri: string;
}

export interface MyResource {
  name: string;
  url: string;
  org: string;
}

export interface Org {
  id: string;
  name: string;
  allowLocal: boolean;
}

export interface Role {
  id: string;
  orgId: string;
  name: string;
  admin: boolean;
  builtin: boolean;
}

export interface EdgeBrief {
  id: string;
  name: string;
  ips: string[] | null;
  online: boolean;
}

export interface Site {
  id: string;
  orgId: string;
  name: string;
  token?: string;
  connected: string[] | null;
  lastSeen: string;
  local: boolean;
  edgeId?: string;
  tags?: string[];
  tunnelIp?: string;
  version?: string;
  autoUpdate?: boolean;
  updateId?: string;
  updateMsg?: string;
}

export interface Domain {
  id: string;
  orgId: string;
  name: string;
  edgeId: string;
  ip: string;
  note: string;
}

export interface Target {
  siteId: string;
  host: string;
  port: number;
}

export interface Auth {
  sso: boolean;
  password: boolean;
  pin: boolean;
  email: boolean;
  allowedRoles: string[] | null;
  allowedUsers: string[] | null;
  allowedMails: string[] | null;
  sessionHours: number;
}

export interface Rule {
  action: string;
  match: string;
  value: string;
}

export type Proto = "tcp" | "udp" | "http" | "https" | "tls";

export interface Mapping {
  id: string;
  orgId: string;
  name: string;
  proto: Proto;
  edgeId: string;
  bindIp: string;
  port: number;
  portEnd?: number;
  hostname?: string;
  targets: Target[] | null;
  enabled: boolean;
  tags?: string[];
  proxyProtocol?: string;
  redirectTo?: string;
  redirectPermanent?: boolean;
  redirectKeepPath?: boolean;
  auth: Auth;
  authEpoch: number;
  rules: Rule[] | null;
  redirectHttp: boolean;
  backendHttps: boolean;
  rewriteHost: string;
  healthPath: string;
  healthSeconds: number;
}

// A mapping as sent to be created or changed: the password and PIN travel beside it.
export type MappingInput = Omit<Mapping, "id" | "orgId" | "authEpoch"> & {
  newPassword?: string;
  newPin?: string;
};

export interface TargetHealth {
  healthy: boolean;
  detail?: string;
}

export interface MappingStatus {
  error: string;
  cert?: string;
  targets?: TargetHealth[];
}

export interface Total {
  conns: number;
  bytesIn: number;
  bytesOut: number;
}

export interface MappingView extends Mapping {
  status: MappingStatus;
  statusKnown: boolean;
  total: Total;
}

export interface OrgState {
  org: Org;
  admin: boolean;
  edges: EdgeBrief[] | null;
  sites: Site[] | null;
  online: Record<string, boolean> | null;
  domains: Domain[] | null;
  mappings: MappingView[] | null;
  roles: Role[] | null;
  mailEgress: MailEgressView[] | null;
  mailConfigured: boolean;
  dashboardUrl: string;
}

export interface TrafficPoint {
  t: number;
  conns: number;
  bytesIn: number;
  bytesOut: number;
}

export interface TrafficSource {
  ip: string;
  conns: number;
  bytesIn: number;
  bytesOut: number;
}

export type TrafficRange = "1h" | "6h" | "24h" | "7d" | "30d";

export interface TrafficDetail {
  name: string;
  range: TrafficRange;
  bucketSeconds: number;
  points: TrafficPoint[] | null;
  total: TrafficPoint;
  peakBucket: number;
  sources: TrafficSource[] | null;
  sourcesHours: number;
}

export interface ShareLink {
  id: string;
  mappingId: string;
  name: string;
  expires: string;
  maxUses: number;
  uses: number;
  created: string;
}

export interface ShareBody {
  name: string;
  hours: number;
  maxUses: number;
}

export interface ContainerPort {
  private: number;
  public?: number;
  type: string;
}

export interface Container {
  id: string;
  name: string;
  image: string;
  state: string;
  ports: ContainerPort[] | null;
  networks: Record<string, string> | null;
}

export interface DiscoveredService {
  host: string;
  port: number;
  proto: string;
  service?: string;
  detail?: string;
  source: string;
}

export interface UpdateLog {
  running: boolean;
  msg?: string;
  version?: string;
  stage: string;
  pct: number;
  lines: string[] | null;
}

export interface DomainCheck {
  resolved: string[] | null;
  matches: boolean;
  error?: string;
}

export interface DomainBody {
  name: string;
  edgeId: string;
  ip: string;
}

export interface Edge {
  id: string;
  name: string;
  ips: string[] | null;
  online: boolean;
  tunnelAddr?: string;
  token?: string;
  orgIds?: string[];
  version?: string;
  autoUpdate?: boolean;
  updatePending?: boolean;
  updateMsg?: string;
}

export interface EdgeBody {
  name: string;
  tunnelAddr: string;
  orgIds: string[];
}

export interface Member {
  userId: string;
  email: string;
  name: string;
  roleId: string;
  totp: boolean;
  sso: boolean;
}

export interface Invite {
  id: string;
  email: string;
  roleId: string;
  expires: string;
  created: string;
}

export interface InviteMade {
  link: string;
  emailed: boolean;
}

export interface ApiKey {
  id: string;
  name: string;
  created: string;
  lastUsed: string;
}

export interface ApiKeyMade {
  id: string;
  key: string;
}

export interface Account {
  id: string;
  email: string;
  name: string;
  serverAdmin: boolean;
  totp: boolean;
  sso: boolean;
  orgs: string[] | null;
}

// A change of an account by a server administrator; absent keys leave the account as it is.
export interface AccountChange {
  serverAdmin?: boolean;
  resetTotp?: boolean;
  signOut?: boolean;
  password?: string;
}

export interface RelayBrief {
  id: string;
  name: string;
}

export interface AccessEntry {
  id: number;
  time: string;
  mapping: string;
  remote: string;
  method?: string;
  host?: string;
  path?: string;
  status?: number;
  user?: string;
  result?: string;
  bytesIn: number;
  bytesOut: number;
  ms: number;
}

export interface AuditEntry {
  id: number;
  time: string;
  actor: string;
  action: string;
  detail?: string;
}

export interface LogQuery {
  kind: "access" | "audit";
  q: string;
  mapping: string;
  status: string;
  result: string;
}

export interface IdP {
  id: string;
  name: string;
  issuer: string;
  clientId: string;
  clientSecret?: string;
  scopes: string;
  autoProvision: boolean;
  orgId: string;
  roleId: string;
  allowedDomains: string[] | null;
}

// A mail relay as sent to be created or changed; an empty password keeps the stored one while
// the username stays the same.
export interface MailEgressInput {
  name: string;
  siteId: string;
  edgeId: string;
  listen: string;
  sourceIp: string;
  heloName: string;
  smarthost: string;
  requireTls: boolean;
  ratePerMinute: number;
  username: string;
  password: string;
  enabled: boolean;
}

export interface MailFinding {
  status: string;
  detail: string;
  hint?: string;
}

export interface OutcomeCount {
  delivered: number;
  deferred: number;
  failed: number;
}

export interface OutcomeFailure {
  time: string;
  domain: string;
  code: number;
  text: string;
}

export interface MailOutcomes extends OutcomeCount {
  since: string;
  byDomain?: Record<string, OutcomeCount>;
  recent?: OutcomeFailure[];
}

export interface MailCheck {
  checkedAt: string;
  outcomes?: MailOutcomes | null;
}

export interface Finding extends MailFinding {
  id: string;
  label: string;
  domain?: string;
}

// A relay as the organization state shows it: the stored record without its password, what its
// site last reported and the deliverability checklist from its edge's last check.
export interface MailEgressView extends RelayBrief, Omit<MailEgressInput, "password" | "username"> {
  orgId: string;
  username?: string;
  passwordSet: boolean;
  status: string;
  statusKnown: boolean;
  check?: MailCheck | null;
  findings: Finding[] | null;
}

export interface DkimKey {
  id: string;
  domain: string;
  selector: string;
  publicKey: string;
  created: string;
  recordName: string;
  record: string;
  status: string;
}

export interface DmarcSource {
  ip: string;
  messages: number;
  passed: number;
  dkimPass: number;
  spfPass: number;
  ours: boolean;
  rejected: number;
  reporters: number;
  hint?: string;
}

export interface DmarcDomain {
  domain: string;
  reports: number;
  messages: number;
  passed: number;
  ourMessages: number;
  ourPassed: number;
  policy: string;
  pct: number;
  reporters: string[] | null;
  first: string;
  last: string;
  sources: DmarcSource[] | null;
  advice?: string[];
  moreSources?: number;
}

export interface DmarcUploaded {
  domain: string;
  reporter: string;
  messages: number;
  duplicate: boolean;
}

export type ChannelKind = "email" | "webhook" | "vintrel" | "topic";

// A channel as listed: the token is always empty, and so is the target unless it is e-mail
// addresses; the preview says where it sends.
export interface AlertChannel {
  id: string;
  orgId: string;
  name: string;
  kind: ChannelKind;
  target: string;
  format: string;
  token: string;
  topic: string;
  policy: string;
  allowPrivate: boolean;
  enabled: boolean;
  preview: string;
}

// A channel as saved; an empty target or token of an existing channel keeps the stored one.
export type ChannelBody = Omit<AlertChannel, "id" | "orgId" | "preview">;

export interface OpenAlert {
  key: string;
  kind: string;
  name: string;
  message: string;
  since: string;
  // False while the problem waits out the debounce.
  fired: boolean;
}

export interface AlertEvent {
  id: number;
  time: string;
  status: string;
  name: string;
  message: string;
}

export interface AlertSettings {
  debounceMin: number;
  repeatHours: number;
  spikeFactor: number;
  dailyMb: number;
}

export interface AlertOverview {
  channels: AlertChannel[];
  active: OpenAlert[];
  history: AlertEvent[];
  settings: AlertSettings;
  emailConfigured: boolean;
}

// The server's own mail: "port" 0 picks the usual one, "pass" is only ever sent, never read.
export interface SmtpSettings {
  host: string;
  port: number;
  user: string;
  pass?: string;
  from: string;
  mode: string;
}

// Monitor synchronisation; "token" is only ever sent, never read.
export interface MonitorSync {
  enabled: boolean;
  url: string;
  token?: string;
  policyId: string;
  public: boolean;
  allowPrivate: boolean;
}

export interface ServerSettings {
  dashboardUrl: string;
  acmeEmail: string;
  acmeStaging: boolean;
  smtp: SmtpSettings;
  vintrel: MonitorSync;
}

// The last synchronisation; "at" is the zero time before the first one.
export interface SyncStatus {
  at: string;
  error: string;
  monitors: number;
}

export interface SettingsDoc {
  settings: ServerSettings;
  smtpPassSet: boolean;
  vintrelTokenSet: boolean;
  vintrelSync: SyncStatus;
}

export interface UpdateCheck {
  current: string;
  autoUpdate: boolean;
  checked: string;
  latest: string;
  newer: boolean;
  error?: string;
}
