// The add-resource wizard's draft and the mapping bodies it becomes.

import { emptyAuth, inputOf, isWebProto } from "../../mappings";
import type { Mapping, MappingInput, Proto, Target } from "../../types";

export type Kind = "https" | "tcp" | "udp" | "tcpudp" | "tls" | "http" | "redirect";

export const kinds: { value: Kind; label: string }[] = [
  { value: "https", label: "Website over HTTPS" },
  { value: "tcp", label: "TCP port" },
  { value: "udp", label: "UDP port" },
  { value: "tcpudp", label: "TCP plus UDP" },
  { value: "tls", label: "TLS passthrough" },
  { value: "http", label: "Plain HTTP website" },
  { value: "redirect", label: "Domain redirect" },
];

export interface TargetDraft {
  siteId: string;
  host: string;
  port: string;
}

export interface Draft {
  kind: Kind;
  edgeId: string;
  targets: TargetDraft[];
  hostname: string;
  port: string;
  bindIp: string;
  redirectHttp: boolean;
  redirectTo: string;
  redirectPermanent: boolean;
  redirectKeepPath: boolean;
  alsoHttp: boolean;
  sso: boolean;
  usePassword: boolean;
  password: string;
  usePin: boolean;
  pin: string;
  email: boolean;
  roles: string[];
  mails: string;
  hours: string;
  name: string;
  tags: string;
}

export const carriesHostname = (k: Kind) => k === "https" || k === "http" || k === "tls" || k === "redirect";
export const isWebsite = (k: Kind) => k === "https" || k === "http";
export const allowsRange = (k: Kind) => k === "tcp" || k === "udp" || k === "tcpudp";

export function newDraft(edgeId: string, siteId: string): Draft {
  return {
    kind: "https", edgeId, targets: [{ siteId, host: "", port: "" }], hostname: "", port: "", bindIp: "0.0.0.0",
    redirectHttp: true, redirectTo: "", redirectPermanent: false, redirectKeepPath: true, alsoHttp: true,
    sso: false, usePassword: false, password: "", usePin: false, pin: "", email: false, roles: [], mails: "",
    hours: "24", name: "", tags: "",
  };
}

export function kindOf(m: Mapping): Kind {
  return m.redirectTo ? "redirect" : m.proto;
}

export function draftOf(m: Mapping): Draft {
  const a = m.auth;
  return {
    kind: kindOf(m), edgeId: m.edgeId,
    targets: (m.targets ?? []).map((t) => ({ siteId: t.siteId, host: t.host, port: String(t.port) })),
    hostname: m.hostname ?? "", port: m.portEnd ? `${m.port}-${m.portEnd}` : String(m.port), bindIp: m.bindIp,
    redirectHttp: m.redirectHttp, redirectTo: m.redirectTo ?? "", redirectPermanent: !!m.redirectPermanent,
    redirectKeepPath: !!m.redirectKeepPath, alsoHttp: false, sso: a.sso, usePassword: a.password, password: "",
    usePin: a.pin, pin: "", email: a.email, roles: a.allowedRoles ?? [], mails: (a.allowedMails ?? []).join("\n"),
    hours: String(a.sessionHours || ""), name: m.name, tags: (m.tags ?? []).join(", "),
  };
}

// The public port the kind gets when none is typed.
export function defaultPort(d: Draft): number {
  if (d.kind === "https" || d.kind === "tls" || d.kind === "redirect") {
    return 443;
  }
  if (d.kind === "http") {
    return 80;
  }
  return Number(d.targets[0]?.port) || 0;
}

function ports(d: Draft): { port: number; portEnd: number } {
  const typed = d.port.trim();
  if (typed === "") {
    return { port: defaultPort(d), portEnd: 0 };
  }
  const [first, last] = typed.split("-").map((p) => Number(p.trim()));
  return { port: first, portEnd: allowsRange(d.kind) && last !== undefined ? last : 0 };
}

const list = (text: string, by: RegExp) => text.split(by).map((s) => s.trim()).filter((s) => s !== "");

// The mapping of the draft for one protocol, on top of the edited mapping when there is one.
function body(d: Draft, proto: Proto, targets: Target[], base: Mapping | null): MappingInput {
  const web = isWebProto(proto);
  const input: MappingInput = base !== null ? inputOf(base) : {
    name: "", proto, edgeId: "", bindIp: "0.0.0.0", port: 0, targets: [], enabled: true, auth: emptyAuth(), rules: [],
    redirectHttp: false, backendHttps: false, rewriteHost: "", healthPath: "", healthSeconds: 0,
  };
  const auth = { ...input.auth };
  if (isWebsite(d.kind)) {
    Object.assign(auth, {
      sso: d.sso, password: d.usePassword, pin: d.usePin, email: d.email, allowedRoles: d.roles,
      allowedMails: list(d.mails, /[\s,]+/).map((m) => m.toLowerCase()), sessionHours: Number(d.hours) || 0,
    });
  }
  const out: MappingInput = {
    ...input, ...ports(d), name: d.name.trim(), proto, edgeId: d.edgeId, bindIp: d.bindIp, targets, auth,
    hostname: carriesHostname(d.kind) ? d.hostname.trim().toLowerCase() : "",
    tags: list(d.tags, /,/), redirectHttp: proto === "https" && d.kind === "https" && d.redirectHttp,
  };
  if (d.kind === "redirect") {
    Object.assign(out, { redirectTo: d.redirectTo.trim(), redirectPermanent: d.redirectPermanent, redirectKeepPath: d.redirectKeepPath });
  }
  if (web && isWebsite(d.kind)) {
    if (!d.usePassword) {
      out.newPassword = "";
    } else if (d.password !== "") {
      out.newPassword = d.password;
    }
    if (!d.usePin) {
      out.newPin = "";
    } else if (d.pin !== "") {
      out.newPin = d.pin;
    }
  }
  return out;
}

export interface Planned {
  input: MappingInput;
  // What to say when this one fails after the first was made.
  failure: string;
}

// The mappings to create (or the one to change) for the draft, first the main one.
export function plan(d: Draft, base: Mapping | null): Planned[] {
  const targets: Target[] = d.kind === "redirect" ? [] : d.targets.map((t) => ({ siteId: t.siteId, host: t.host.trim(), port: Number(t.port) || 0 }));
  if (d.kind === "tcpudp") {
    return [
      { input: body(d, "tcp", targets, base), failure: "" },
      { input: body(d, "udp", targets.slice(0, 1), base), failure: "The TCP port was created, but the UDP port failed: " },
    ];
  }
  if (d.kind === "redirect") {
    const main = { input: { ...body(d, "https", [], base), port: 443, portEnd: 0 }, failure: "" };
    if (base !== null || !d.alsoHttp) {
      return [main];
    }
    const http = { ...body(d, "http", [], null), port: 80, portEnd: 0, name: `${main.input.name} (HTTP)` };
    return [main, { input: http, failure: "The HTTPS redirect was created, but its HTTP redirect on port 80 failed: " }];
  }
  return [{ input: body(d, d.kind, targets, base), failure: "" }];
}
