// Drives the dashboard in the system's Chromium as a person would, one case per run. Run by
// browser_tests, which starts the server (and the stand-in agents a case needs) and passes
// everything through the environment.
// Every case fails on any request to another origin than the server's, and runs axe-core on
// every page it shows. Exits 0 when the case held, 1 with the reason on standard error.

import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { chromium } from "playwright-core";
import { check, env, runCase } from "./script_helpers.mjs";
import { mailCases } from "./dashboard_mail.mjs";
import { alertCases } from "./dashboard_alerts.mjs";
import { settingsCases } from "./dashboard_settings.mjs";
import jsQR from "jsqr";

const require = createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve("axe-core/axe.min.js"), "utf8");

const server = env("LF_SERVER");
const email = process.env.LF_EMAIL ?? "";
const password = process.env.LF_PASSWORD ?? "";
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// No serious or critical accessibility violations on what the page shows now.
async function axe(page, where) {
  await page.addScriptTag({ content: axeSource });
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(" ")).join("; ")})`);
  });
  check(found.length === 0, `axe-core on ${where}:\n${found.join("\n")}`);
}

async function heading(page, text) {
  await page.getByRole("heading", { level: 1, name: text, exact: true }).waitFor();
}

async function signIn(page, who = email, secret = password) {
  await page.getByRole("heading", { name: "Sign in" }).waitFor();
  await page.getByLabel("Email", { exact: true }).fill(who);
  await page.getByLabel("Password", { exact: true }).fill(secret);
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
}

function nav(page) {
  return page.getByRole("navigation", { name: "Pages" });
}

// API calls the page made, by path, for cases that count them.
function recordCalls(page) {
  const calls = [];
  page.on("request", (r) => {
    const u = new URL(r.url());
    if (u.origin === server && u.pathname.startsWith("/api/")) {
      calls.push(`${r.method()} ${u.pathname}`);
    }
  });
  return calls;
}

const stateCalls = (calls) => calls.filter((c) => c.endsWith("/state")).length;

const cases = {
  ...alertCases({ server, signIn, heading, nav, axe }),
  async setup(page) {
    await page.goto(server + "/");
    await page.getByRole("heading", { name: "Set up this server" }).waitFor();
    await axe(page, "first-run setup");
    await page.getByLabel("Organization name", { exact: true }).fill("Acme");
    await page.getByLabel("Your name", { exact: true }).fill("Ada");
    await page.getByLabel("Email", { exact: true }).fill(email);
    await page.getByLabel("Password", { exact: true }).fill(password);
    await page.getByRole("button", { name: "Create administrator" }).click();
    await heading(page, "My apps");
    check(new URL(page.url()).pathname === "/apps", `after setup the address is ${page.url()}`);
    await axe(page, "My apps");
    await page.getByRole("button", { name: "Sign out" }).click();
    await signIn(page);
    await heading(page, "My apps");
  },

  async "deep-link"(page) {
    await page.goto(server + "/resources");
    await page.getByRole("heading", { name: "Sign in" }).waitFor();
    await axe(page, "sign-in");
    await signIn(page);
    await heading(page, "Resources");
    check(new URL(page.url()).pathname === "/resources", `signed in at ${page.url()}`);
    await page.getByRole("heading", { name: "Websites" }).waitFor();
    await axe(page, "Resources");
    await page.getByRole("button", { name: "Add resource" }).click();
    await page.getByRole("dialog", { name: "Add resource" }).waitFor();
    await axe(page, "the add-resource wizard");
  },

  async member(page) {
    await page.goto(server + "/resources");
    await signIn(page);
    await heading(page, "My apps");
    check(new URL(page.url()).pathname === "/apps", `a member asking for /resources is at ${page.url()}`);
    const links = await nav(page).getByRole("link").allInnerTexts();
    check(JSON.stringify(links) === JSON.stringify(["My apps"]), `the member's pages: ${links}`);
    await page.getByRole("link", { name: "Account" }).click();
    await heading(page, "Account");
    await page.goto(server + "/sites");
    await heading(page, "My apps");
  },

  async back(page) {
    await page.goto(server + "/resources");
    await signIn(page);
    await heading(page, "Resources");
    await nav(page).getByRole("link", { name: "Sites" }).click();
    await heading(page, "Sites");
    await axe(page, "Sites");
    await nav(page).getByRole("link", { name: "Domains" }).click();
    await heading(page, "Domains");
    await axe(page, "Domains");
    await page.goBack();
    await heading(page, "Sites");
    check(new URL(page.url()).pathname === "/sites", `back went to ${page.url()}`);
    await page.goBack();
    await heading(page, "Resources");
  },

  // The Resources draw waits for a slow state reply; Account, chosen meanwhile, must stay.
  async "stale-draw"(page) {
    await page.goto(server + "/account");
    await signIn(page);
    await heading(page, "Account");
    let held = 0;
    await page.route("**/api/orgs/*/state", async (route) => {
      held++;
      await sleep(1500);
      await route.continue();
    });
    await nav(page).getByRole("link", { name: "Resources" }).click();
    await heading(page, "Resources");
    await page.getByRole("link", { name: "Account" }).click();
    await heading(page, "Account");
    await sleep(2500);
    check(held >= 1, "the Resources draw never asked for the state");
    await heading(page, "Account");
    check(!(await page.getByRole("table", { name: "Websites" }).isVisible()), "the late Resources draw replaced Account");
    await axe(page, "Account");
  },

  async "session-end"(page) {
    const calls = recordCalls(page);
    await page.goto(server + "/resources");
    await signIn(page);
    await heading(page, "Resources");
    // The session ends on the server while the page keeps its cookie.
    const ended = await page.evaluate(async () => {
      const list = await (await fetch("/api/me/sessions")).json();
      const mine = list.find((s) => s.current);
      return (await fetch(`/api/me/sessions/${mine.id}`, { method: "DELETE" })).status;
    });
    check(ended === 200, `ending the session answered ${ended}`);
    const message = page.getByText("Your session ended. Sign in again to continue.");
    await message.waitFor({ timeout: 8000 });
    const after = calls.length;
    await sleep(5000);
    check((await message.count()) === 1, `the message is shown ${await message.count()} times`);
    check(calls.length === after, `calls after the sign-in page: ${calls.slice(after).join(", ")}`);
    await signIn(page);
    await heading(page, "Resources");
  },

  async "no-redraw"(page) {
    const calls = recordCalls(page);
    await page.goto(server + "/resources");
    await signIn(page);
    await heading(page, "Resources");
    await page.getByRole("button", { name: "Add resource" }).click();
    await page.getByRole("dialog", { name: "Add resource" }).waitFor();
    let before = stateCalls(calls);
    await sleep(5000);
    check(stateCalls(calls) === before, "the page was drawn again while the dialog was open");
    await page.keyboard.press("Escape");
    await page.getByRole("dialog").waitFor({ state: "detached" });
    check(
      (await page.evaluate(() => document.activeElement?.textContent)) === "Add resource",
      "focus did not return to the button that opened the dialog",
    );
    await page.getByLabel("Tag", { exact: true }).focus();
    before = stateCalls(calls);
    await sleep(5000);
    check(stateCalls(calls) === before, "the page was drawn again while a field had focus");
    await page.evaluate(() => document.activeElement.blur());
    const deadline = Date.now() + 6000;
    while (stateCalls(calls) === before) {
      check(Date.now() < deadline, "the page is never drawn again");
      await sleep(100);
    }
  },

  async "org-fallback"(page) {
    await page.goto(server + "/");
    await page.evaluate((id) => localStorage.setItem("org", id), env("LF_LEFT_ORG"));
    await signIn(page);
    await heading(page, "My apps");
    const stored = await page.evaluate(() => localStorage.getItem("org"));
    check(stored === env("LF_ORG"), `the stored organization is ${stored}`);
    const chosen = await page.getByLabel("Organization", { exact: true }).inputValue();
    check(chosen === env("LF_ORG"), `the selector shows ${chosen}`);
  },

  async wizard(page) {
    await page.goto(server + "/resources");
    await signIn(page);
    await heading(page, "Resources");
    await page.getByRole("button", { name: "Add resource" }).click();
    const d = page.getByRole("dialog", { name: "Add resource" });
    await d.getByLabel("Website over HTTPS", { exact: true }).check();
    await d.getByRole("button", { name: "Next" }).click();
    await d.getByLabel("Site", { exact: true }).selectOption({ label: env("LF_SITE_NAME") });
    await d.getByLabel("Host", { exact: true }).fill("127.0.0.1");
    await d.getByLabel("Port", { exact: true }).fill("8080");
    await d.getByRole("button", { name: "Next" }).click();
    await d.getByLabel("Hostname", { exact: true }).fill("wiki.example.com");
    check(await d.getByLabel("Redirect plain HTTP on port 80 to HTTPS", { exact: true }).isChecked(), "the HTTP redirect is off");
    await d.getByLabel("Public address", { exact: true }).selectOption({ label: "127.0.0.1 (example.com)" });
    await axe(page, "the wizard's address step");
    await d.getByRole("button", { name: "Next" }).click();
    await d.getByLabel("Shared password", { exact: true }).check();
    await d.getByLabel("Password", { exact: true }).fill(env("LF_SECRET"));
    check((await d.getByLabel("Hours to stay signed in", { exact: true }).inputValue()) === "24", "hours default");
    await d.getByRole("button", { name: "Next" }).click();
    await d.getByLabel("Name", { exact: true }).fill("Team wiki");
    await d.getByRole("button", { name: "Create resource" }).click();
    await page.getByRole("status").getByText("Created Team wiki.").waitFor();
    await page.getByRole("cell", { name: "https://wiki.example.com", exact: true }).waitFor();
  },

  async pause(page) {
    await page.goto(server + "/resources");
    await signIn(page);
    await page.getByRole("button", { name: "Pause Team wiki" }).click();
    await page.getByRole("button", { name: "Enable Team wiki" }).waitFor();
    await page.getByRole("row", { name: /Team wiki/ }).getByText("Paused", { exact: true }).waitFor();
  },

  async "status-words"(page) {
    await page.goto(server + "/resources");
    await signIn(page);
    await heading(page, "Resources");
    for (const [name, word] of JSON.parse(env("LF_WORDS"))) {
      const row = page.getByRole("row", { name: new RegExp(`^${name} `) });
      await row.getByText(word, { exact: true }).waitFor({ timeout: 10000 });
    }
    await axe(page, "Resources with every status");
  },

  // Changes made elsewhere reach the open page at the next refresh: a renamed site in the row
  // that targets it, a renamed mapping in its own row.
  async "refresh-shows-changes"(page) {
    await page.goto(server + "/resources");
    await signIn(page);
    const db = page.getByRole("row", { name: /^db / });
    await db.getByText("on office", { exact: true }).waitFor();
    const answers = await page.evaluate(async (org) => {
      const put = async (path, body) =>
        (await fetch(`/api/orgs/${org}/${path}`, { method: "PUT", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) })).status;
      const state = await (await fetch(`/api/orgs/${org}/state`)).json();
      const cache = state.mappings.find((m) => m.name === "cache");
      return [await put("sites/s1", { name: "annex", tags: [] }), await put(`mappings/${cache.id}`, { ...cache, name: "store" })];
    }, env("LF_ORG"));
    check(answers.join() === "200,200", `the changes answered ${answers}`);
    await db.getByText("on annex", { exact: true }).waitFor({ timeout: 10000 });
    await page.getByRole("row", { name: /^store / }).waitFor({ timeout: 10000 });
  },

  // A long list comes a page at a time: the pages, walked with the keyboard, hold every row once
  // in the list's order; a refresh keeps the page, and a filter that shortens the list shows
  // its last page.
  async "resources-paging"(page) {
    await page.goto(server + "/resources");
    await signIn(page);
    const table = page.getByRole("table", { name: "Ports" });
    const pager = page.getByRole("navigation", { name: "Pages of ports" });
    const next = pager.getByRole("button", { name: "Next page of ports", exact: true });
    const previous = pager.getByRole("button", { name: "Previous page of ports", exact: true });
    const range = async (text) => pager.getByRole("status").filter({ hasText: new RegExp(`^${text}$`) }).waitFor();
    const names = () => table.locator("tbody .name").allInnerTexts();
    const expected = JSON.parse(env("LF_NAMES"));
    const total = expected.length;
    await range(`1–100 of ${total}`);
    check(await previous.isDisabled(), "the first page offers a page before it");
    check((await page.getByRole("navigation", { name: "Pages of websites" }).count()) === 0, "a short list has pages");
    await axe(page, "Resources a page at a time");
    const seen = await names();
    await next.focus();
    for (const [first, last] of [[101, 200], [201, total]]) {
      await page.keyboard.press("Enter");
      await range(`${first}–${last} of ${total}`);
      seen.push(...(await names()));
    }
    check(JSON.stringify(seen) === JSON.stringify(expected), `the pages held ${seen.length} rows: ${seen.slice(0, 3)}…`);
    check(await next.isDisabled(), "the last page offers a page after it");
    await page.keyboard.press("Enter");
    await range(`201–${total} of ${total}`);
    check(await next.evaluate((b) => b === document.activeElement), "the focus left the button at the last page");
    await previous.click();
    await range(`101–200 of ${total}`);
    const renamed = await page.evaluate(async ([org, name]) => {
      const state = await (await fetch(`/api/orgs/${org}/state`)).json();
      const m = state.mappings.find((x) => x.name === name);
      const body = JSON.stringify({ ...m, name: "renamed elsewhere" });
      return (await fetch(`/api/orgs/${org}/mappings/${m.id}`, { method: "PUT", headers: { "Content-Type": "application/json" }, body })).status;
    }, [env("LF_ORG"), expected[150]]);
    check(renamed === 200, `the rename answered ${renamed}`);
    await table.getByText("renamed elsewhere", { exact: true }).waitFor({ timeout: 10000 });
    await range(`101–200 of ${total}`);
    check((await names())[0] === expected[100], `after a refresh the page starts at ${(await names())[0]}`);
    await next.click();
    await range(`201–${total} of ${total}`);
    await page.getByLabel("Tag", { exact: true }).selectOption("odd");
    const odd = expected.filter((_, i) => i % 2 === 1);
    await range(`101–${odd.length} of ${odd.length}`);
    check(JSON.stringify(await names()) === JSON.stringify(odd.slice(100)), "the filtered list's last page holds other rows");
  },

  async "two-factor"(page) {
    await page.goto(server + "/account");
    await signIn(page);
    await heading(page, "Account");
    await page.getByRole("button", { name: "Set up two-factor" }).click();
    const qr = page.getByRole("img", { name: "QR code for your authenticator app" });
    await qr.waitFor();
    await axe(page, "two-factor enrolment");
    const pixels = await qr.evaluate((c) => {
      const img = c.getContext("2d").getImageData(0, 0, c.width, c.height);
      return { data: Array.from(img.data), width: img.width, height: img.height };
    });
    const decoded = jsQR(Uint8ClampedArray.from(pixels.data), pixels.width, pixels.height);
    check(decoded !== null, "the QR code does not decode");
    const uri = new URL(decoded.data);
    check(uri.protocol === "otpauth:", `the QR code holds ${decoded.data}`);
    const secret = uri.searchParams.get("secret");
    const shown = await page.getByRole("figure", { name: "Secret" }).locator("pre").innerText();
    check(secret === shown, `the QR code's secret ${secret} is not the one shown, ${shown}`);
    const code = execFileSync("oathtool", ["--totp", "-b", secret], { encoding: "utf8" }).trim();
    await page.getByLabel("Authentication code", { exact: true }).fill(code);
    await page.getByRole("button", { name: "Turn on two-factor" }).click();
    const codes = (await page.getByRole("figure", { name: "Backup codes" }).locator("pre").innerText()).trim().split("\n");
    check(codes.length === 8 && codes.every((c) => /^[0-9a-f]{10}$/.test(c)), `backup codes: ${codes}`);
    await page.getByText("Two-factor sign-in is on; 8 backup codes left.").waitFor();
    writeFileSync(env("LF_OUT"), codes[0]);
  },

  // A single sign-on that still needs the second factor lands with its ticket in the address.
  async "ticket-in-address"(page) {
    await page.goto(server + "/resources#totp=" + env("LF_TICKET"));
    await page.getByRole("heading", { name: "Sign in" }).waitFor();
    check((await page.getByLabel("Password", { exact: true }).count()) === 0, "the password is asked for again");
    check(new URL(page.url()).hash === "", `the ticket stays in the address ${page.url()}`);
    await axe(page, "the second step after single sign-on");
    const code = execFileSync("oathtool", ["--totp", "-b", env("LF_SECRET")], { encoding: "utf8" }).trim();
    await page.getByLabel("Authentication code", { exact: true }).fill(code);
    await page.getByRole("button", { name: "Verify" }).click();
    await heading(page, "Resources");
  },

  async "site-command"(page) {
    await page.goto(server + "/sites");
    await signIn(page);
    await heading(page, "Sites");
    await page.getByRole("button", { name: "Add site" }).click();
    await page.getByRole("dialog", { name: "Add site" }).getByLabel("Name", { exact: true }).fill("Office");
    await page.getByRole("dialog", { name: "Add site" }).getByRole("button", { name: "Add site" }).click();
    const shown = await page.getByRole("figure", { name: "Site agent command line" }).locator("pre").innerText();
    await axe(page, "the site command");
    writeFileSync(env("LF_OUT"), shown);
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Show command of Office" }).click();
    const again = await page.getByRole("figure", { name: "Site agent command line" }).locator("pre").innerText();
    check(again === shown, `Show command says ${again}, adding said ${shown}`);
  },

  async "edge-command"(page) {
    await page.goto(server + "/server/edges");
    await signIn(page);
    await heading(page, "Edges");
    await page.getByRole("button", { name: "Add edge" }).click();
    const d = page.getByRole("dialog", { name: "Add edge" });
    await d.getByLabel("Name", { exact: true }).fill("Frankfurt");
    await d.getByLabel("WireGuard endpoint", { exact: true }).fill("fra.example.com:51821");
    await d.getByLabel(env("LF_ORG_NAME"), { exact: true }).check();
    await axe(page, "the add-edge dialog");
    await d.getByRole("button", { name: "Add edge" }).click();
    const shown = await page.getByRole("figure", { name: "Edge agent command line" }).locator("pre").innerText();
    writeFileSync(env("LF_OUT"), shown);
    await page.keyboard.press("Escape");
    const row = page.getByRole("row", { name: /^Frankfurt / });
    await row.getByRole("cell", { name: "fra.example.com:51821", exact: true }).waitFor();
    await row.getByRole("cell", { name: env("LF_ORG_NAME"), exact: true }).waitFor();
    await axe(page, "Edges");
    await page.getByRole("button", { name: "Show command of Frankfurt" }).click();
    const again = await page.getByRole("figure", { name: "Edge agent command line" }).locator("pre").innerText();
    check(again === shown, `Show command says ${again}, adding said ${shown}`);
    await page.keyboard.press("Escape");
    await nav(page).getByRole("link", { name: "Audit log" }).click();
    await page.getByRole("row", { name: /edge\.create Frankfurt$/ }).waitFor();
    await axe(page, "Audit log");
  },

  async "api-key"(page) {
    await page.goto(server + "/access");
    await signIn(page);
    await heading(page, "Access control");
    await axe(page, "Access control");
    await page.getByLabel("Key name", { exact: true }).fill("deploy");
    await page.getByRole("button", { name: "Create API key" }).click();
    const key = await page.getByRole("figure", { name: "New API key (shown once)" }).locator("pre").innerText();
    await axe(page, "the new API key");
    writeFileSync(env("LF_OUT"), key);
    await page.keyboard.press("Escape");
    await page.getByRole("table", { name: "API keys" }).getByRole("cell", { name: "deploy", exact: true }).waitFor();
    check(!(await page.locator("body").innerText()).includes(key), "the key is still shown after its dialog closed");
    await page.reload();
    await page.getByRole("table", { name: "API keys" }).getByRole("cell", { name: "deploy", exact: true }).waitFor();
    check(!(await page.content()).includes(key.split("_").pop()), "the key's secret is in the reloaded page");
  },

  // The invitation link shown once lets a second browser in; its role is then changed in place.
  async invite(page, browser) {
    await page.goto(server + "/access");
    await signIn(page);
    await heading(page, "Access control");
    await page.getByRole("table", { name: "Members" }).getByRole("cell", { name: email, exact: true }).waitFor();
    check((await page.getByRole("button", { name: `Remove ${email}` }).count()) === 0, "one can remove oneself");
    await page.getByLabel("Email to invite", { exact: true }).fill("new@example.com");
    await page.getByLabel("Role to give", { exact: true }).selectOption({ label: "Member" });
    await page.getByRole("button", { name: "Invite", exact: true }).click();
    const link = await page.getByRole("figure", { name: "Invitation link (shown once)" }).locator("pre").innerText();
    await page.keyboard.press("Escape");
    await page.getByRole("table", { name: "Pending invitations" }).getByRole("cell", { name: "new@example.com", exact: true }).waitFor();
    const guest = await browser.newContext();
    try {
      const g = await guest.newPage();
      await g.goto(link);
      await g.getByText(`new@example.com is invited to join ${env("LF_ORG_NAME")}.`).waitFor();
      await g.getByLabel("Your name", { exact: true }).fill("Grace");
      await g.getByLabel("Password", { exact: true }).fill("grace password");
      await g.getByRole("button", { name: "Accept invitation" }).click();
      await heading(g, "My apps");
    } finally {
      await guest.close();
    }
    await page.reload();
    await page.getByRole("button", { name: "Remove new@example.com" }).waitFor();
    await page.getByText("No pending invitations.").waitFor();
    await page.getByLabel("Role of new@example.com", { exact: true }).selectOption({ label: "Admin" });
    await page.getByRole("status").getByText("new@example.com is now Admin.").waitFor();
  },

  // Deleting an organization and switching local access on each wait for a confirmation; a
  // cancelled one changes nothing. The sidebar's organization selector follows both changes.
  async organizations(page) {
    const calls = recordCalls(page);
    await page.goto(server + "/server/organizations");
    await signIn(page);
    await heading(page, "Organizations");
    const table = page.getByRole("table", { name: "Organizations" });
    for (const name of ["Beta", "Gamma"]) {
      await page.getByLabel("Organization name", { exact: true }).fill(name);
      await page.getByRole("button", { name: "Create organization" }).click();
      await table.getByRole("cell", { name, exact: true }).waitFor();
    }
    const offered = (want) =>
      page.waitForFunction(
        (w) => [...document.querySelectorAll("#sidebar select option")].map((o) => o.textContent).sort().join(", ") === w,
        [...want].sort().join(", "),
        { timeout: 5000 },
      );
    await offered([env("LF_ORG_NAME"), "Beta", "Gamma"]);
    await axe(page, "Organizations");
    for (const [button, title, name] of [
      ["Delete Beta", "Delete organization", /Beta/],
      ["Switch on local access for Gamma", "Allow local access", /Gamma/],
    ]) {
      await page.getByRole("button", { name: button, exact: true }).click();
      const d = page.getByRole("dialog", { name: title });
      await d.getByText(name).waitFor();
      await axe(page, `the confirmation "${title}"`);
      await d.getByRole("button", { name: "Cancel" }).click();
      await d.waitFor({ state: "detached" });
      const changes = calls.filter((c) => /^(PUT|DELETE) \/api\/orgs\//.test(c));
      check(changes.length === 0, `a cancelled "${title}" sent ${changes.join(", ")}`);
      const sent = page.waitForRequest((r) => r.method() !== "GET" && /^\/api\/orgs\/[^/]+$/.test(new URL(r.url()).pathname));
      await page.getByRole("button", { name: button, exact: true }).click();
      await d.getByRole("button", { name: title, exact: true }).click();
      await sent;
      calls.length = 0;
    }
    await page.getByRole("button", { name: "Switch off local access for Gamma", exact: true }).waitFor();
    await table.getByRole("cell", { name: "Beta", exact: true }).waitFor({ state: "detached" });
    await offered([env("LF_ORG_NAME"), "Gamma"]);
  },

  async users(page) {
    await page.goto(server + "/server/users");
    await signIn(page);
    await heading(page, "Users");
    await axe(page, "Users");
    const own = page.getByRole("row", { name: new RegExp(`^${email} `) });
    await own.getByRole("cell", { name: "you", exact: true }).waitFor();
    check((await own.getByRole("button").count()) === 0, "one's own account offers actions");
    await page.getByRole("button", { name: "Make administrator: bob@example.com" }).click();
    await page.getByRole("button", { name: "Remove administrator: bob@example.com" }).waitFor();
    await page.getByRole("button", { name: "Set password: bob@example.com" }).click();
    const d = page.getByRole("dialog", { name: "New password for bob@example.com" });
    await d.getByLabel("New password", { exact: true }).fill("bob's new password");
    await axe(page, "the new-password dialog");
    await d.getByRole("button", { name: "Set password" }).click();
    await d.waitFor({ state: "detached" });
    await page.getByRole("button", { name: "Delete carol@example.com" }).click();
    await page.getByRole("dialog", { name: "Delete account" }).getByRole("button", { name: "Delete account" }).click();
    await page.getByRole("cell", { name: "carol@example.com", exact: true }).waitFor({ state: "detached" });
  },

  // 400 entries: two full loads, then an empty answer ends the list; no refresh drops them.
  async "logs-paging"(page) {
    const calls = recordCalls(page);
    await page.goto(server + "/logs");
    await signIn(page);
    await heading(page, "Logs");
    const rows = page.getByRole("table", { name: "Access log" }).locator("tbody tr");
    const older = page.getByRole("button", { name: "Older entries" });
    for (const count of [200, 400]) {
      await page.waitForFunction((n) => document.querySelectorAll("main tbody tr").length === n, count);
      await older.click();
    }
    await page.getByText("The end of the log.").waitFor();
    check((await rows.count()) === 400, `${await rows.count()} rows after the end`);
    check((await older.count()) === 0, "the older-entries button stays after the end");
    const loads = () => calls.filter((c) => c.endsWith("/logs")).length;
    check(loads() === 3, `${loads()} log loads`);
    await page.getByText(`bad.example.com ${env("LF_HOSTILE")}`, { exact: true }).waitFor();
    await page.getByRole("row", { name: /bad\.example\.com/ }).getByText("denied", { exact: true }).waitFor();
    check((await page.locator("main img, main script").count()) === 0, "markup in a log entry became elements");
    await axe(page, "Logs");
    await sleep(5000);
    check(loads() === 3, "the page was refreshed after older entries were loaded");
    await page.getByLabel("Search", { exact: true }).fill("bad.example");
    await sleep(300);
    check(loads() === 3, "the search was applied before Enter");
    await page.keyboard.press("Enter");
    await page.waitForFunction(() => document.querySelectorAll("main tbody tr").length === 1);
    await page.getByLabel("Status", { exact: true }).selectOption("4");
    await page.getByText("No entries.").waitFor();
    await page.getByRole("tab", { name: "Audit" }).click();
    await page.getByRole("table", { name: "Audit log" }).waitFor();
    await axe(page, "the audit log");
  },

  // A provider added, then renamed with the secret field left empty; the secret is never shown.
  async sso(page) {
    await page.goto(server + "/server/sso");
    await signIn(page);
    await heading(page, "Single sign-on");
    writeFileSync(env("LF_OUT"), await page.getByRole("figure", { name: "Redirect address" }).locator("pre").innerText());
    await page.getByRole("button", { name: "Add provider" }).click();
    let d = page.getByRole("dialog", { name: "Add identity provider" });
    await d.getByLabel("Name", { exact: true }).fill("Corp");
    await d.getByLabel("Issuer URL", { exact: true }).fill("https://id.example.com");
    await d.getByLabel("Client ID", { exact: true }).fill("lanterfell");
    await d.getByLabel("Client secret", { exact: true }).fill(env("LF_SECRET"));
    await axe(page, "the provider dialog");
    await d.getByRole("button", { name: "Save provider" }).click();
    await page.getByRole("cell", { name: "Corp", exact: true }).waitFor();
    await axe(page, "Single sign-on");
    await page.getByRole("button", { name: "Edit Corp" }).click();
    d = page.getByRole("dialog", { name: "Edit Corp" });
    check((await d.getByLabel("Client secret", { exact: true }).inputValue()) === "", "the stored secret is in its field");
    await d.getByText("A secret is stored; leave empty to keep it.").waitFor();
    await d.getByLabel("Name", { exact: true }).fill("Corp ID");
    await d.getByRole("button", { name: "Save provider" }).click();
    await page.getByRole("cell", { name: "Corp ID", exact: true }).waitFor();
    check(!(await page.content()).includes(env("LF_SECRET")), "the secret is in the page");
  },

  // Names with markup stay text, and a refused change leaves the page as it was.
  async "bad-input"(page) {
    const hostile = env("LF_HOSTILE");
    await page.goto(server + "/resources");
    await signIn(page);
    await heading(page, "Resources");
    await page.getByText(hostile, { exact: true }).first().waitFor();
    check((await page.locator("main img, main script").count()) === 0, "markup of a name became elements");
    await nav(page).getByRole("link", { name: "Sites" }).click();
    await page.getByText(hostile, { exact: true }).first().waitFor();
    await nav(page).getByRole("link", { name: "Domains" }).click();
    await heading(page, "Domains");
    // Counted once the list is drawn, so a late first draw is not taken for a change.
    await page.getByRole("cell", { name: "example.com", exact: true }).first().waitFor();
    const rows = await page.getByRole("row").count();
    await page.getByLabel("Domain", { exact: true }).fill("not a domain");
    await page.getByRole("button", { name: "Add domain" }).click();
    await page.getByRole("alert").getByText(/^Enter a domain like /).waitFor();
    check((await page.getByRole("row").count()) === rows, "a refused domain changed the table");
    check((await page.getByLabel("Domain", { exact: true }).inputValue()) === "not a domain", "the typed name was lost");
    check((await page.locator("main img, main script").count()) === 0, "markup of a name became elements");
  },

  // A share link made in the dialog lets a fresh browser in through the edge.
  async share(page, browser) {
    await page.goto(server + "/resources");
    await signIn(page);
    await page.getByRole("button", { name: "Share Team wiki" }).click();
    const d = page.getByRole("dialog", { name: "Share Team wiki" });
    await axe(page, "the share dialog");
    await d.getByLabel("Label", { exact: true }).fill("guests");
    await d.getByRole("button", { name: "Create link" }).click();
    const link = await d.getByRole("figure", { name: "New link (shown once)" }).locator("pre").innerText();
    await d.getByRole("cell", { name: "guests", exact: true }).waitFor();
    const visitor = await browser.newContext();
    try {
      const v = await visitor.newPage();
      await v.goto(link);
      await v.waitForURL((u) => u.origin === new URL(link).origin && u.pathname === "/");
      const echoed = JSON.parse(await v.locator("body").innerText());
      check(echoed.name === "target", `the visitor sees ${JSON.stringify(echoed)}`);
    } finally {
      await visitor.close();
    }
  },

  ...mailCases({ axe, heading, signIn }),
  ...settingsCases({ server, email, axe, heading, signIn }),
};

async function run(name) {
  const scenario = cases[name];
  check(scenario !== undefined, `unknown case ${JSON.stringify(name)}`);
  const browser = await chromium.launch({
    executablePath: env("LF_CHROMIUM"),
    headless: true,
    args: [`--host-resolver-rules=${env("LF_HOST_RULES")}`],
  });
  const context = await browser.newContext();
  try {
    const page = await context.newPage();
    page.setDefaultTimeout(15000);
    const foreign = [];
    context.on("request", (r) => {
      if (new URL(r.url()).origin !== server) {
        foreign.push(r.url());
      }
    });
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await scenario(page, browser);
    check(foreign.length === 0, `requests to other origins: ${foreign.join(" ")}`);
    check(errors.length === 0, `script errors: ${errors.join("; ")}`);
  } finally {
    await context.close();
    await browser.close();
  }
}

await runCase(run);
