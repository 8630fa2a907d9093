// The cases of the Settings page and of the agents' versions, spread into dashboard.mjs's own.
// They use its helpers, handed over by the call: the server's address, the signed-in e-mail
// address, axe-core, the page heading and the sign-in.

import { writeFileSync } from "node:fs";
import { check, env } from "./script_helpers.mjs";

export function settingsCases({ server, email, axe, heading, signIn }) {
  const openSettings = async (page) => {
    await page.goto(server + "/server/settings");
    await signIn(page);
    await heading(page, "Settings");
  };

  return {
    // A refused address leaves what was typed for mending; the mended one is saved.
    async "settings-general"(page) {
      await openSettings(page);
      const form = page.getByRole("form", { name: "General settings" });
      const url = form.getByLabel("Dashboard URL", { exact: true });
      await url.fill("ftp://lanterfell.example.com");
      await form.getByLabel("Certificate contact email", { exact: true }).fill(env("LF_ACME"));
      await form.getByLabel("Use the certificate authority's staging service", { exact: true }).check();
      await form.getByRole("button", { name: "Save general settings" }).click();
      await page.getByRole("alert").getByText("Dashboard URL must start with http:// or https://").waitFor();
      check((await url.inputValue()) === "ftp://lanterfell.example.com", "the refused address was lost");
      await url.fill(env("LF_URL"));
      await form.getByRole("button", { name: "Save general settings" }).click();
      await page.getByRole("status").getByText("General settings saved.").waitFor();
    },

    // The password saved once is not shown after a reload; a save with the field left empty
    // keeps it, and the test mail then signs in with it.
    async "settings-mail"(page) {
      const secret = env("LF_SECRET");
      await openSettings(page);
      await axe(page, "Settings");
      const form = page.getByRole("form", { name: "Mail server" });
      await form.getByLabel("Mail server host", { exact: true }).fill("127.0.0.1");
      await form.getByLabel("Mail server port", { exact: true }).fill(env("LF_SMTP_PORT"));
      await form.getByLabel("Security", { exact: true }).selectOption("none");
      await form.getByLabel("Mail user", { exact: true }).fill("mailer");
      await form.getByLabel("Mail password", { exact: true }).fill(secret);
      await form.getByRole("button", { name: "Save mail settings" }).click();
      await page.getByRole("status").getByText("Mail settings saved.").waitFor();
      await page.reload();
      await heading(page, "Settings");
      await form.getByText("A password is stored; leave empty to keep it.").waitFor();
      check((await form.getByLabel("Mail password", { exact: true }).inputValue()) === "", "the stored password is in its field");
      check((await form.getByLabel("Mail user", { exact: true }).inputValue()) === "mailer", "the saved user is not shown");
      check(!(await page.content()).includes(secret), "the password is in the page");
      await form.getByLabel("Sender address", { exact: true }).fill(env("LF_SENDER"));
      await form.getByRole("button", { name: "Save and send test mail" }).click();
      await page.getByRole("status").getByText(`A test mail went to ${email}.`).waitFor();
    },

    // A key without the right to manage monitors fails the run, and the page says why; the
    // administrator's key typed in its place then synchronises.
    async "settings-monitors"(page) {
      await openSettings(page);
      const form = page.getByRole("form", { name: "Monitor synchronisation" });
      const key = form.getByLabel("Monitoring server API key", { exact: true });
      await page.getByText("Not synchronised since the server started.").waitFor();
      await form.getByLabel("Keep a monitor for every health-checked resource", { exact: true }).check();
      await form.getByLabel("Monitoring server URL", { exact: true }).fill(env("LF_VINTREL"));
      await key.fill(env("LF_PLAIN_KEY"));
      await form.getByLabel("The monitoring server and the edges are on a private network", { exact: true }).check();
      await form.getByRole("button", { name: "Save and sync now" }).click();
      const refusal = "Vintrel needs an administrator's API key to manage monitors";
      await page.getByRole("alert").getByText(refusal).waitFor();
      await page.getByRole("list", { name: "Synchronisation errors" }).getByText(refusal).waitFor();
      await form.getByText("An API key is stored; leave empty to keep it.").waitFor();
      check((await key.inputValue()) === "", "the stored key is in its field");
      await axe(page, "a failed synchronisation");
      await key.fill(env("LF_ADMIN_KEY"));
      await form.getByRole("button", { name: "Save and sync now" }).click();
      await page.getByRole("status").getByText("Monitors synchronised.").waitFor();
      await page.getByText(/^Last synchronised .*: 1 monitors\.$/).waitFor();
      check(!(await page.content()).includes(env("LF_ADMIN_KEY")), "the key is in the page");
    },

    // The update's progress is followed while the server restarts: its polls fail, then the
    // restarted server tells from its log that the update is done.
    async "settings-update"(page) {
      const latest = env("LF_LATEST");
      await openSettings(page);
      await page.getByText("This server runs v1.2.9.").waitFor();
      await page.getByRole("button", { name: "Check for updates" }).click();
      await page.getByText(`${latest} is available.`).waitFor();
      await page.getByRole("button", { name: `Update to ${latest}` }).click();
      const confirm = page.getByRole("dialog", { name: "Update the server" });
      await confirm.getByText(`Install ${latest} and restart Lanterfell?`, { exact: false }).waitFor();
      await axe(page, "the update confirmation");
      await confirm.getByRole("button", { name: "Update and restart" }).click();
      const d = page.getByRole("dialog", { name: "Updating Lanterfell" });
      await d.getByText("The program is restarting…").waitFor({ timeout: 30000 });
      await d.getByText("The update is done.").waitFor({ timeout: 30000 });
      const log = await d.getByRole("figure", { name: "Update log" }).innerText();
      for (const line of [`${latest} is available (running v1.2.9)`, "Closing the database and restarting", "Lanterfell restarted: now running"]) {
        check(log.includes(line), `the update log lacks "${line}":\n${log}`);
      }
      await axe(page, "the finished update");
      await page.keyboard.press("Escape");
      await page.getByText("The last update ended.").waitFor();
    },

    // The Edges page compares each agent's version with the newest release and offers the
    // update only to the agent that installs it itself; a pending update shows until the agent
    // reports the new version, which the page then shows by itself.
    async versions(page) {
      await page.goto(server + "/server/edges");
      await signIn(page);
      await heading(page, "Edges");
      const row = (name) => page.getByRole("row", { name: new RegExp(`^${name} `) });
      const update = (name) => row(name).getByRole("button", { name: `Update ${name}` });
      for (const name of ["north", "south"]) {
        await row(name).getByText("v1.9.0 (newer: v1.10.0)").waitFor();
      }
      check(await update("north").isEnabled(), "north, which updates itself, cannot be updated");
      check(await update("south").isDisabled(), "south, which does not update itself, can be updated");
      await row("east").getByRole("cell", { name: "v1.10.0", exact: true }).waitFor();
      check((await update("east").count()) === 0, "east, on the newest release, offers an update");
      await axe(page, "Edges with agent versions");
      await update("north").click();
      const d = page.getByRole("dialog", { name: "Updating north" });
      await d.waitFor();
      await page.keyboard.press("Escape");
      await d.waitFor({ state: "detached" });
      await row("north").getByText("v1.9.0 Updating").waitFor();
      writeFileSync(env("LF_OUT"), "updating");
      await row("north").getByRole("cell", { name: "v1.10.0", exact: true }).waitFor({ timeout: 15000 });
      check((await update("north").count()) === 0, "north still offers an update");
    },
  };
}
