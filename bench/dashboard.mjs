// The Resources page with 1,000 mappings in one organization, in the system's Chromium: how long
// the first draw takes (from the start of the page load until both tables show their rows), and
// how much of the browser's main thread each 4-second refresh costs (the renderer's task time,
// from the DevTools Performance metrics, over each refresh interval), first while nothing
// changes, then while an edge reports every second, so that each refresh brings new statuses,
// totals and traffic. The server is the real executable on a loopback port with a fresh data
// directory.
//
//   node bench/dashboard.mjs <lanterfell executable> [mappings]

import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

const require = createRequire(new URL("../tests/browser/package.json", import.meta.url));
const { chromium } = require("playwright-core");

const binary = process.argv[2];
const count = Number(process.argv[3] ?? 1000);
const email = "bench@example.com";
const password = "bench password";
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function freePort() {
  return new Promise((resolve) => {
    const s = createServer().listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function startServer(dir) {
  const port = await freePort();
  const child = spawn(binary, ["-listen", `127.0.0.1:${port}`, "-data", dir], {
    env: { ...process.env, LANTERFELL_MASTER_KEY: "bench master key" },
    stdio: ["ignore", "ignore", "inherit"],
  });
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 200; i++) {
    try {
      await fetch(base + "/api/public");
      return { child, base };
    } catch {
      await sleep(50);
    }
  }
  throw new Error("the server did not answer");
}

// A small API client holding the session cookie.
function client(base) {
  let cookie = "";
  return async (method, path, body) => {
    const r = await fetch(base + path, {
      method,
      headers: { "Content-Type": "application/json", Cookie: cookie },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const set = r.headers.get("set-cookie");
    if (set) {
      cookie = set.split(";")[0];
    }
    const text = await r.text();
    if (!r.ok) {
      throw new Error(`${method} ${path}: ${r.status} ${text}`);
    }
    return text === "" ? null : JSON.parse(text);
  };
}

async function seed(api) {
  await api("POST", "/api/setup", { email, password, name: "Bench", orgName: "Bench" });
  await api("POST", "/api/login", { email, password });
  const me = await api("GET", "/api/me");
  const org = me.orgs[0].id;
  const edge = await api("POST", "/api/edges", { name: "edge", tunnelAddr: "edge.example.com:51820", orgIds: [org] });
  await api("POST", `/api/orgs/${org}/domains`, { name: "example.com", edgeId: edge.id, ip: "" });
  const site = await api("POST", `/api/orgs/${org}/sites`, { name: "office" });
  const auth = { sso: false, password: false, pin: false, email: false, sessionHours: 0 };
  const ids = [];
  for (let i = 0; i < count; i++) {
    const web = i % 2 === 0;
    const made = await api("POST", `/api/orgs/${org}/mappings`, {
      name: `resource ${i}`,
      proto: web ? "https" : "tcp",
      edgeId: edge.id,
      port: web ? 443 : 10000 + i,
      hostname: web ? `app${i}.example.com` : "",
      enabled: true,
      tags: [`team${i % 10}`],
      auth,
      targets: [{ siteId: site.id, host: "127.0.0.1", port: 8000 + (i % 100) }],
    });
    ids.push(made.id);
  }
  return { edgeToken: edge.token, ids };
}

// The edge's report once a second: every mapping listening with a healthy target, and traffic
// on a different twentieth of them each time.
function reportEvery(base, { edgeToken, ids }) {
  let round = 0;
  const status = Object.fromEntries(ids.map((id) => [id, { error: "", targets: [{ healthy: true }] }]));
  const report = async () => {
    const stats = {};
    for (let i = round++ % 20; i < ids.length; i += 20) {
      stats[ids[i]] = { conns: 1 + (i % 7), bytesIn: 1000 * i, bytesOut: 500 * i, sources: [] };
    }
    const body = { ips: ["127.0.0.1"], publicKey: "", status, stats, containers: [], mailChecks: {} };
    const r = await fetch(base + "/edge/report", {
      method: "POST",
      headers: { "Content-Type": "application/json", Authorization: `Bearer ${edgeToken}` },
      body: JSON.stringify(body),
    });
    if (!r.ok) {
      throw new Error(`the edge report answered ${r.status} ${await r.text()}`);
    }
  };
  let failed = null;
  const timer = setInterval(() => report().catch((err) => (failed = err)), 1000);
  return () => {
    clearInterval(timer);
    if (failed !== null) {
      throw failed;
    }
  };
}

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mean = values.reduce((a, b) => a + b, 0) / values.length;
  return `median ${sorted[Math.floor(sorted.length / 2)].toFixed(1)} ms, mean ${mean.toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms`;
}

// Main-thread time of twelve 4-second windows, with the parts of it spent in script, style and
// layout. The state requests tell how many refreshes each window held: a window of the timer's
// length may hold none or two when the timer drifts against it.
async function refreshes(page, cdp, label) {
  const parts = { task: "TaskDuration", script: "ScriptDuration", style: "RecalcStyleDuration", layout: "LayoutDuration" };
  const sample = async () => {
    const { metrics } = await cdp.send("Performance.getMetrics");
    return Object.fromEntries(Object.entries(parts).map(([k, name]) => [k, metrics.find((m) => m.name === name).value * 1000]));
  };
  let refreshed = 0;
  const onRequest = (r) => {
    if (r.url().endsWith("/state")) {
      refreshed++;
    }
  };
  page.on("request", onRequest);
  await sleep(4500);
  const single = [];
  const total = Object.fromEntries(Object.keys(parts).map((k) => [k, 0]));
  let seen = 0;
  let before = await sample();
  for (let i = 0; i < 12; i++) {
    refreshed = 0;
    await sleep(4000);
    const now = await sample();
    for (const k of Object.keys(parts)) {
      total[k] += now[k] - before[k];
    }
    seen += refreshed;
    if (refreshed === 1) {
      single.push(now.task - before.task);
    }
    before = now;
  }
  page.off("request", onRequest);
  const per = (k) => (total[k] / seen).toFixed(1);
  console.log(`${label}: main-thread time per refresh: ${per("task")} ms on average over ${seen} refreshes (script ${per("script")}, style ${per("style")}, layout ${per("layout")})`);
  console.log(`${label}: 4-second windows holding one refresh: ${stats(single)}`);
}

async function measure(base, seeded) {
  const browser = await chromium.launch({ executablePath: process.env.LF_CHROMIUM ?? "/usr/bin/chromium", headless: true });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(60000);
    await page.goto(base + "/resources");
    await page.getByLabel("Email", { exact: true }).fill(email);
    await page.getByLabel("Password", { exact: true }).fill(password);
    await page.getByRole("button", { name: "Sign in", exact: true }).click();
    await page.getByRole("table", { name: "Websites" }).waitFor();

    const draws = [];
    for (let i = 0; i < 5; i++) {
      await page.reload();
      // Both tables come in one draw, so rows in both mean the page is drawn.
      const handle = await page.waitForFunction(() => {
        const tables = [...document.querySelectorAll("main table")];
        return tables.length === 2 && tables.every((t) => t.querySelector("tbody tr") !== null) ? performance.now() : null;
      }, null, { polling: "raf" });
      draws.push(await handle.jsonValue());
    }
    console.log(`first draw of ${count} mappings: ${stats(draws)}`);

    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    // The reloads left five whole pages for the collector; collected now, they are not counted
    // against the first refresh that happens to trigger their collection.
    await cdp.send("HeapProfiler.collectGarbage");
    await refreshes(page, cdp, "nothing changing");
    const stop = reportEvery(base, seeded);
    try {
      await refreshes(page, cdp, "an edge reporting every second");
    } finally {
      stop();
    }
  } finally {
    await browser.close();
  }
}

const dir = mkdtempSync(join(tmpdir(), "lf-dashboard-bench-"));
const { child, base } = await startServer(dir);
try {
  await measure(base, await seed(client(base)));
} finally {
  child.kill("SIGTERM");
  rmSync(dir, { recursive: true, force: true });
}
