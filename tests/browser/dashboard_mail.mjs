// The Mail egress page's cases, spread into dashboard.mjs's table with the shared steps it
// hands over: signing in, waiting for a page's heading and running axe-core.

import { writeFileSync } from "node:fs";
import { check, env } from "./script_helpers.mjs";

const server = () => env("LF_SERVER");

async function noMarkup(page, where) {
  check((await page.locator("main img, main script, dialog img").count()) === 0, `markup became elements in ${where}`);
  check((await page.evaluate(() => window.hit)) === undefined, `markup ran in ${where}`);
}

export function mailCases({ axe, heading, signIn }) {
  async function openPage(page) {
    await page.goto(server() + "/mail-egress");
    await signIn(page);
    await heading(page, "Mail egress");
  }

  return {
    // A relay made with the form's defaults waits for its site, listens once the site reports
    // (another shows the site's error), shows the edge's findings, keeps its password on an
    // edit and pauses; the other is removed.
    async "mail-relay"(page) {
      await openPage(page);
      await page.getByRole("row", { name: /^Old relay / }).waitFor();
      await axe(page, "Mail egress");
      await page.getByRole("button", { name: "Add mail relay" }).click();
      let d = page.getByRole("dialog", { name: "Add mail relay" });
      const value = (label) => d.getByLabel(label, { exact: true }).inputValue();
      check((await value("Listen address")) === "127.0.0.1:2525", `listen default ${await value("Listen address")}`);
      check((await value("Messages per minute")) === "60", `rate default ${await value("Messages per minute")}`);
      await d.getByLabel("Name", { exact: true }).fill("Outbound");
      await d.getByLabel("Site of the mail server", { exact: true }).selectOption({ label: "Office" });
      await d.getByLabel("Edge the mail leaves from", { exact: true }).selectOption({ label: "edge" });
      await d.getByLabel("Source address", { exact: true }).fill("192.0.2.10");
      await d.getByLabel("HELO name", { exact: true }).fill("mail.example.com");
      // Open to the network without a login: refused, and the dialog keeps what was typed.
      await d.getByLabel("Listen address", { exact: true }).fill("0.0.0.0:2525");
      await d.getByRole("button", { name: "Save relay" }).click();
      await page.getByRole("alert").getByText(/^Listening beyond this machine without a password/).waitFor();
      check((await value("HELO name")) === "mail.example.com", "a refused save lost what was typed");
      await d.getByLabel("Listen address", { exact: true }).fill("127.0.0.1:2525");
      await d.getByLabel("Username", { exact: true }).fill("relay");
      await d.getByLabel("Password", { exact: true }).fill(env("LF_SECRET"));
      await axe(page, "the relay form");
      await d.getByRole("button", { name: "Save relay" }).click();
      const row = page.getByRole("row", { name: /^Outbound / });
      await row.getByText("Waiting", { exact: true }).waitFor();
      writeFileSync(env("LF_SIGNAL"), "waiting");
      await row.getByText("Listening", { exact: true }).waitFor({ timeout: 20000 });
      for (const cell of ["127.0.0.1:2525 at Office", "192.0.2.10 on edge", "mail.example.com", "direct delivery"]) {
        await row.getByRole("cell", { name: cell, exact: true }).waitFor();
      }
      const old = page.getByRole("row", { name: /^Old relay / });
      await old.getByText("Error", { exact: true }).waitFor();
      await old.getByText(env("LF_BUSY"), { exact: true }).waitFor();
      await noMarkup(page, "the relays");

      const st = await page.evaluate(async (o) => (await fetch(`/api/orgs/${o}/state`)).json(), env("LF_ORG"));
      const findings = st.mailEgress.find((r) => r.name === "Outbound").findings;
      const ids = findings.map((f) => f.id).join(" ");
      check(ids === "ptr helo port25 blocklist outcomes", `the server's findings: ${ids}`);
      await page.getByRole("button", { name: "Deliverability of Outbound" }).click();
      d = page.getByRole("dialog", { name: "Deliverability of Outbound" });
      const lines = d.getByRole("table", { name: "Findings" }).locator("tbody tr");
      await lines.first().waitFor();
      check((await lines.count()) === findings.length, `${await lines.count()} findings shown`);
      for (const [i, f] of findings.entries()) {
        const shown = (await lines.nth(i).locator("td").allInnerTexts()).map((t) => t.trim());
        const want = [f.label, f.status, f.detail, f.hint ?? ""];
        check(JSON.stringify(shown.slice(0, 4)) === JSON.stringify(want), `finding ${f.id} shows ${shown}, not ${want}`);
      }
      await d.getByText("40 delivered, 8 deferred, 4 refused.", { exact: true }).waitFor();
      const troubled = await d.getByRole("table", { name: "Recipient domains with most deferred and refused messages" }).locator("tbody tr td:first-child").allInnerTexts();
      const want = Array.from({ length: 15 }, (_, i) => `d${String(16 - i).padStart(2, "0")}.example`);
      check(JSON.stringify(troubled) === JSON.stringify(want), `troubled domains: ${troubled}`);
      const problems = await d.getByRole("table", { name: "Latest problems" }).locator("tbody tr td:last-child").allInnerTexts();
      const markup = env("LF_MARKUP");
      const wantProblems = [`problem 1 ${markup}`, "problem 2", "problem 3", "problem 4", "problem 5"];
      check(JSON.stringify(problems) === JSON.stringify(wantProblems), `latest problems: ${problems}`);
      await noMarkup(page, "the deliverability dialog");
      await axe(page, "the deliverability dialog");
      await page.keyboard.press("Escape");
      await d.waitFor({ state: "detached" });

      await page.getByRole("button", { name: "Edit Outbound" }).click();
      d = page.getByRole("dialog", { name: "Edit Outbound" });
      check((await value("Password")) === "", "the stored password is in its field");
      await d.getByText("A password is stored; leave empty to keep it.").waitFor();
      await d.getByLabel("Name", { exact: true }).fill("Outbound mail");
      await d.getByRole("button", { name: "Save relay" }).click();
      await d.waitFor({ state: "detached" });
      await page.getByRole("button", { name: "Pause Outbound mail" }).click();
      await page.getByRole("row", { name: /^Outbound mail / }).getByText("Paused", { exact: true }).waitFor();
      await page.getByRole("button", { name: "Enable Outbound mail" }).waitFor();

      await page.getByRole("button", { name: "Remove Old relay" }).click();
      d = page.getByRole("dialog", { name: "Remove mail relay" });
      await d.getByText(/Old relay/).waitFor();
      await d.getByRole("button", { name: "Remove relay" }).click();
      await page.getByRole("row", { name: /^Old relay / }).waitFor({ state: "detached" });
      check(!(await page.content()).includes(env("LF_SECRET")), "the relay's password is in the page");
    },

    // A key made in the form shows its record to copy and, once the edge checked, its DNS state;
    // another key is deleted after a confirmation that names it.
    async dkim(page) {
      await openPage(page);
      const keys = page.getByRole("table", { name: "DKIM keys" });
      await keys.getByRole("cell", { name: "old.example", exact: true }).waitFor();
      await page.getByLabel("Domain to sign for", { exact: true }).fill("example.com");
      await page.getByLabel("Selector", { exact: true }).fill("mail2027");
      await page.getByRole("button", { name: "Create key" }).click();
      await page.getByRole("status").getByText("Created a key for example.com; publish its record.").waitFor();
      const name = "mail2027._domainkey.example.com";
      const row = keys.getByRole("row", { name: /^example\.com mail2027 / });
      const record = (what) => row.getByRole("figure", { name: `Record ${what} of ${name}` }).locator("pre").innerText();
      writeFileSync(env("LF_OUT"), `${await record("name")}\n${await record("text")}`);
      await row.getByText("published", { exact: true }).waitFor({ timeout: 15000 });
      await axe(page, "Mail egress with DKIM keys");
      await page.getByRole("button", { name: "Delete the key old._domainkey.old.example" }).click();
      const d = page.getByRole("dialog", { name: "Delete DKIM key" });
      await d.getByText(/old\._domainkey\.old\.example/).waitFor();
      await d.getByRole("button", { name: "Delete key" }).click();
      await keys.getByRole("cell", { name: "old.example", exact: true }).waitFor({ state: "detached" });
    },

    // Five files at once: one notice sums them up, each refused one (garbage, a bomb, an
    // oversized file) shows the server's reason and the two others their reports; the domain's
    // summary follows, and is deleted.
    async dmarc(page) {
      await openPage(page);
      await page.getByText("No reports in the last 30 days.").waitFor();
      const uploads = [];
      page.on("request", (r) => {
        if (r.method() === "POST" && new URL(r.url()).pathname.endsWith("/dmarc")) {
          uploads.push(r.headers()["content-type"]);
        }
      });
      await page.getByLabel("Report files", { exact: true }).setInputFiles(JSON.parse(env("LF_FILES")));
      await page.getByRole("button", { name: "Upload reports" }).click();
      await page.getByRole("alert").getByText("5 report files: 2 added, 3 refused.", { exact: true }).waitFor();
      check((await page.locator(".notices .notice").count()) === 1, "more than one notice for the upload");
      check(uploads.length === 5 && uploads.every((t) => t === "application/octet-stream"), `uploads sent as ${uploads}`);
      const results = page.getByRole("table", { name: "Last upload" });
      const result = async (file) => (await results.getByRole("row", { name: new RegExp(`^${file.replaceAll(".", "\\.")} `) }).locator("td").allInnerTexts()).slice(1);
      const markup = env("LF_MARKUP");
      const want = {
        "busy.xml": ["added", "example.com from Receiver Inc, 91 messages"],
        "marked.xml.gz": ["added", `example.com from ${markup}, 1 message`],
      };
      for (const [file, message] of Object.entries(JSON.parse(env("LF_REFUSED")))) {
        want[file] = ["refused", message];
      }
      for (const [file, shown] of Object.entries(want)) {
        const got = await result(file);
        check(JSON.stringify(got) === JSON.stringify(shown), `${file} shows ${got}`);
      }
      const summary = page.getByRole("article", { name: "DMARC of example.com" });
      await summary.getByText(`${markup}, Receiver Inc`, { exact: true }).waitFor();
      await summary.getByText("p=none", { exact: true }).waitFor();
      await summary.getByText("43 of 92 messages (46%)", { exact: true }).waitFor();
      const senders = summary.getByRole("table", { name: "Senders of example.com" }).locator("tbody tr");
      check((await senders.count()) === 12, `${await senders.count()} senders shown`);
      await noMarkup(page, "the DMARC reports");
      await axe(page, "Mail egress with DMARC reports");
      await page.getByRole("button", { name: "Delete the reports about example.com" }).click();
      const d = page.getByRole("dialog", { name: "Delete DMARC reports" });
      await d.getByText(/example\.com/).waitFor();
      await d.getByRole("button", { name: "Delete reports" }).click();
      await page.getByText("No reports in the last 30 days.").waitFor();
    },
  };
}
