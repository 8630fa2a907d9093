// The cases of the Alerts and Server alerts pages, made with dashboard.mjs's helpers and spread
// into its cases.

import { check, env } from "./script_helpers.mjs";

// Adds a channel through the dialog; fill sets the fields a kind needs.
async function addChannel(page, axe, name, fill) {
  await page.getByRole("button", { name: "Add channel" }).click();
  const d = page.getByRole("dialog", { name: "Add channel" });
  await fill(d);
  await d.getByLabel("Name", { exact: true }).fill(name);
  await d.getByLabel("May send to private addresses (like a service on your home network)", { exact: true }).check();
  await axe(page, "the channel dialog");
  await d.getByRole("button", { name: "Save channel" }).click();
  await page.getByRole("table", { name: "Alert channels" }).getByRole("cell", { name, exact: true }).waitFor();
}

const noMarkup = async (page, where) =>
  check((await page.locator("main img, main script").count()) === 0, `markup from the server became elements on ${where}`);

export function alertCases({ server, signIn, heading, nav, axe }) {
  return {
    // One webhook that answers 200 and one that answers 503: a confirmation, then the server's error.
    async "alert-webhook"(page) {
      await page.goto(server + "/alerts");
      await signIn(page);
      await heading(page, "Alerts");
      await addChannel(page, axe, "ops hook", async (d) => {
        await d.getByLabel("Webhook URL", { exact: true }).fill(env("LF_HOOK"));
        await d.getByLabel("Format", { exact: true }).selectOption({ label: "ntfy" });
      });
      await addChannel(page, axe, "broken hook", (d) => d.getByLabel("Webhook URL", { exact: true }).fill(env("LF_BROKEN_HOOK")));
      await axe(page, "Alerts with channels");
      await page.getByRole("button", { name: "Test ops hook" }).click();
      await page.getByRole("status").getByText("The test alert went out through ops hook.", { exact: true }).waitFor();
      await page.getByRole("button", { name: "Test broken hook" }).click();
      await page.getByRole("alert").getByText("The webhook answered 503 Service Unavailable", { exact: true }).waitFor();
    },

    // A monitoring-server channel's key and address are typed once, then never come back.
    async "alert-key"(page) {
      const secret = env("LF_SECRET");
      await page.goto(server + "/server/alerts");
      await signIn(page);
      await heading(page, "Server alerts");
      await addChannel(page, axe, "pagr", async (d) => {
        await d.getByLabel("Kind", { exact: true }).selectOption({ label: "Monitoring server (Vintrel)" });
        await d.getByLabel("Vintrel address", { exact: true }).fill(env("LF_VINTREL"));
        await d.getByLabel("API key", { exact: true }).fill(secret);
      });
      await page.reload();
      await heading(page, "Server alerts");
      await page.getByRole("button", { name: "Edit pagr" }).click();
      const d = page.getByRole("dialog", { name: "Edit pagr" });
      check((await d.getByLabel("API key", { exact: true }).inputValue()) === "", "the stored key is in its field");
      check((await d.getByLabel("Vintrel address", { exact: true }).inputValue()) === "", "the stored address is in its field");
      await d.getByText("An API key is stored; leave empty to keep it.", { exact: true }).waitFor();
      await d.getByText(`An address is stored (${env("LF_VINTREL")}/…); leave empty to keep it.`, { exact: true }).waitFor();
      await axe(page, "the edit-channel dialog");
      await d.getByLabel("Name", { exact: true }).fill("pager");
      await d.getByRole("button", { name: "Save channel" }).click();
      await page.getByRole("cell", { name: "pager", exact: true }).waitFor();
      check(!(await page.content()).includes(secret), "the key is in the page");
    },

    async "alert-timing"(page) {
      await page.goto(server + "/alerts");
      await signIn(page);
      await heading(page, "Alerts");
      const minutes = page.getByLabel("Minutes a problem lasts before alerting", { exact: true });
      check((await minutes.inputValue()) === "2", `the debounce shows ${await minutes.inputValue()}`);
      await minutes.fill("5");
      await page.getByLabel("Hours between reminders", { exact: true }).fill("4");
      await page.getByRole("button", { name: "Save timing" }).click();
      await page.getByRole("status").getByText("Saved the alert timing.", { exact: true }).waitFor();
      await page.getByLabel("Spike factor", { exact: true }).fill("1");
      await page.getByRole("button", { name: "Save traffic alerts" }).click();
      await page.getByRole("alert").getByText(/^A spike is 2 to 1000 times the usual traffic/).waitFor();
      check((await page.getByLabel("Spike factor", { exact: true }).inputValue()) === "1", "the refused value was lost");
      await page.reload();
      await heading(page, "Alerts");
      check((await minutes.inputValue()) === "5", `after a reload the debounce shows ${await minutes.inputValue()}`);
    },

    // The alerts the evaluation opened: one sent, one waiting; both pages list theirs.
    async "alert-activity"(page) {
      const hostile = env("LF_HOSTILE");
      await page.goto(server + "/alerts");
      await signIn(page);
      for (const title of ["Alerts", "Server alerts"]) {
        await nav(page).getByRole("link", { name: title, exact: true }).click();
        await heading(page, title);
        const open = page.getByRole("table", { name: "Open alerts" });
        await open.getByRole("row", { name: /^quiet / }).getByText("Waiting", { exact: true }).waitFor();
        const fired = open.getByRole("row").filter({ has: page.getByRole("cell", { name: hostile, exact: true }) });
        await fired.getByText("Sent", { exact: true }).waitFor();
        const history = page.getByRole("table", { name: "History" });
        check((await history.locator("tbody tr").count()) === 1, `the history of ${title} is not one firing notice`);
        await history.getByRole("row").filter({ has: page.getByRole("cell", { name: hostile, exact: true }) }).getByText("firing", { exact: true }).waitFor();
        await noMarkup(page, title);
        await axe(page, title);
      }
    },
  };
}
