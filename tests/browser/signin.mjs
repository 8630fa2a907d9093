// Drives the system's Chromium through visitor sign-in as a person would: it opens a protected
// page, is sent to the server's sign-in page, signs in there and must end on the page it asked
// for, having passed the edge's callback. Run by browser_tests, which starts the server and the
// stand-ins and passes everything through the environment; the case is the one argument.
// Exits 0 when the case held, 1 with the reason on standard error.

import { readFile } from "node:fs/promises";
import { chromium } from "playwright-core";
import { check, env, runCase } from "./script_helpers.mjs";

// The file's trimmed text once it exists (the test driver writes it atomically).
async function waitForFile(path, ms) {
  const deadline = Date.now() + ms;
  for (;;) {
    try {
      return (await readFile(path, "utf8")).trim();
    } catch {
      check(Date.now() < deadline, `nothing was written to ${path} within ${ms} ms`);
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }
}

const visit = env("LF_VISIT");
const server = env("LF_SERVER");

// The target's echo of the request, after the sign-in page and the edge's callback.
async function arrived(page, visited) {
  await page.waitForURL(visit);
  const echoed = JSON.parse(await page.locator("body").innerText());
  check(echoed.name === "target", `the page shown is not the target's: ${JSON.stringify(echoed)}`);
  check(echoed.path === new URL(visit).pathname, `the target saw the path ${echoed.path}`);
  check(
    visited.some((u) => u.startsWith(new URL(visit).origin + "/.lanterfell/callback?t=")),
    `the edge's callback was not visited: ${visited.join(" ")}`,
  );
}

const cases = {
  // The stand-in edge sends a visitor who came with a share link straight to the page, which
  // redeems it without asking anything.
  async "share-link"(page, visited) {
    await arrived(page, visited);
  },

  // A link past its use limit or its expiry: the page says so and stays.
  async "share-link-refused"(page) {
    const alert = page.getByRole("alert");
    await alert.waitFor({ state: "visible" });
    const shown = await alert.innerText();
    const want = "This share link is invalid, expired or already used up. Ask for a new one.";
    check(shown === want, `the alert line says ${JSON.stringify(shown)}`);
    check(page.url().startsWith(server + "/auth/r/"), `left the sign-in page for ${page.url()}`);
  },

  // The dashboard's sign-in inside the account section, then Continue as the signed-in user.
  // The identity provider's link leads back to this page with the same return address.
  async account(page, visited) {
    const signInPage = new URL(page.url());
    const back = `${signInPage.pathname}?return=${encodeURIComponent(visit)}`;
    const link = page.getByRole("link", { name: `Sign in with ${env("LF_PROVIDER")}` });
    const href = await link.getAttribute("href");
    const want = `/auth/oidc/${env("LF_PROVIDER_ID")}/start?return=${encodeURIComponent(back)}`;
    check(href === want, `the provider's link is ${href}, not ${want}`);
    await page.getByPlaceholder("Email", { exact: true }).fill(env("LF_EMAIL"));
    await page.getByPlaceholder("Password", { exact: true }).fill(env("LF_SECRET"));
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.getByText(`Signed in as ${env("LF_EMAIL")}`).waitFor();
    await page.getByRole("button", { name: "Continue" }).click();
    await arrived(page, visited);
  },

  async password(page, visited) {
    const field = page.getByPlaceholder("Password", { exact: true });
    await field.fill(env("LF_SECRET"));
    await field.press("Enter");
    await arrived(page, visited);
  },

  async "wrong-password"(page) {
    await page.getByPlaceholder("Password", { exact: true }).fill("not the password");
    await page.getByRole("button", { name: "Continue" }).click();
    const alert = page.getByRole("alert");
    await alert.waitFor({ state: "visible" });
    const shown = await alert.innerText();
    const want = "That password is not right. Check it and try again.";
    check(shown === want, `the alert line says ${JSON.stringify(shown)}`);
    check(page.url().startsWith(server + "/auth/r/"), `left the sign-in page for ${page.url()}`);
  },

  async "email-code"(page, visited) {
    await page.getByPlaceholder("Email address").fill(env("LF_EMAIL"));
    await page.getByRole("button", { name: "Email me a code" }).click();
    await page.getByText("If that address has access, a code is on its way.").waitFor();
    const code = await waitForFile(env("LF_CODE_FILE"), 15000);
    await page.getByPlaceholder("6-digit code").fill(code);
    await page.getByRole("button", { name: "Sign in" }).click();
    await arrived(page, visited);
  },
};

async function run(name) {
  const scenario = cases[name];
  check(scenario !== undefined, `unknown case ${JSON.stringify(name)}`);
  const browser = await chromium.launch({
    executablePath: env("LF_CHROMIUM"),
    headless: true,
    args: [`--host-resolver-rules=${env("LF_HOST_RULES")}`],
  });
  try {
    const page = await browser.newPage();
    page.setDefaultTimeout(15000);
    const visited = [];
    // Every address the tab was sent to, redirects included.
    page.on("request", (request) => {
      if (request.isNavigationRequest() && request.frame() === page.mainFrame()) {
        visited.push(request.url());
      }
    });
    await page.goto(visit);
    check(
      visited.some((u) => u.startsWith(server + "/auth/r/")),
      `the visitor was not sent to the sign-in page: ${visited.join(" ")}`,
    );
    if (!name.startsWith("share-link")) {
      await page.getByText(`Sign in to open ${env("LF_HOST")}`).waitFor();
      check((await page.title()) === env("LF_NAME"), `the page's title is ${await page.title()}`);
    }
    await scenario(page, visited);
  } finally {
    await browser.close();
  }
}

await runCase(run);
