// Starts the system's Chromium once for a whole test binary and writes the address its cases
// connect to (playwright-core's browser server, on loopback) into LF_WS_FILE. Only the names the
// tests give resolve, and only to loopback. Runs until it is sent SIGTERM.

import { renameSync, writeFileSync } from "node:fs";
import { chromium } from "playwright-core";

const server = await chromium.launchServer({
  executablePath: process.env.LF_CHROMIUM,
  headless: true,
  host: "127.0.0.1",
  args: [`--host-resolver-rules=${process.env.LF_HOST_RULES}`],
});
const file = process.env.LF_WS_FILE;
// Written whole, then renamed, so the driver never reads half of it.
writeFileSync(file + ".part", server.wsEndpoint());
renameSync(file + ".part", file);
process.on("SIGTERM", async () => {
  await server.close();
  process.exit(0);
});
