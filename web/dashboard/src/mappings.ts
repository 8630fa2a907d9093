// What the pages compute from mappings: the status word, the public address, the order of the
// rows, and the body that changes a mapping.

import type { Auth, Mapping, MappingInput, MappingView, Proto } from "./types";

export type StatusWord = "Paused" | "Waiting" | "Error" | "Down" | "Degraded" | "Listening";

export function statusWord(m: MappingView): StatusWord {
  if (!m.enabled) {
    return "Paused";
  }
  if (!m.statusKnown) {
    return "Waiting";
  }
  if (m.status.error !== "") {
    return "Error";
  }
  const health = m.status.targets ?? [];
  const unhealthy = health.filter((t) => !t.healthy).length;
  if (health.length > 0 && unhealthy === health.length) {
    return "Down";
  }
  return unhealthy > 0 ? "Degraded" : "Listening";
}

export const isWebProto = (p: Proto) => p === "http" || p === "https";
export const isHostBased = (p: Proto) => isWebProto(p) || p === "tls";

export function isProtected(a: Auth): boolean {
  return a.sso || a.password || a.pin || a.email;
}

const defaultPort: Partial<Record<Proto, number>> = { http: 80, https: 443 };

// Scheme, hostname or "*", and the port unless it is the scheme's default.
export function publicAddress(m: Mapping): string {
  const host = isHostBased(m.proto) ? m.hostname || "*" : "*";
  const ports = m.portEnd && m.portEnd > m.port ? `${m.port}-${m.portEnd}` : `${m.port}`;
  const shown = defaultPort[m.proto] === m.port || (m.proto === "tls" && m.port === 443) ? "" : `:${ports}`;
  return `${m.proto}://${host}${shown}`;
}

// Web mappings with one concrete hostname have an address people can open and share.
export function shareable(m: Mapping): boolean {
  return isWebProto(m.proto) && !!m.hostname && !m.hostname.startsWith("*") && isProtected(m.auth);
}

export function byEdgeAddressPort(a: Mapping, b: Mapping): number {
  if (a.edgeId !== b.edgeId) {
    return a.edgeId < b.edgeId ? -1 : 1;
  }
  if (a.bindIp !== b.bindIp) {
    return a.bindIp < b.bindIp ? -1 : 1;
  }
  return a.port - b.port;
}

// The whole mapping as a change body, without the fields the server owns; the password and
// PIN are left out, so the stored ones stay.
export function inputOf(m: Mapping): MappingInput {
  const { id: _id, orgId: _org, authEpoch: _epoch, ...rest } = m as MappingView;
  const { status: _s, statusKnown: _k, total: _t, ...input } = rest as MappingInput & Partial<MappingView>;
  return input;
}

export function emptyAuth(): Auth {
  return { sso: false, password: false, pin: false, email: false, allowedRoles: [], allowedUsers: [], allowedMails: [], sessionHours: 24 };
}
