// What the browser scripts share: reading the environment the test driver set, and checks
// that end a case with a reason.

export function env(name) {
  const value = process.env[name];
  if (!value) {
    throw new Error(`${name} is not set`);
  }
  return value;
}

export function check(holds, message) {
  if (!holds) {
    throw new Error(message);
  }
}

// Runs the case the driver named and ends the process the way the driver reads: "ok" on
// success, the error's stack and status 1 on failure.
export async function runCase(run) {
  try {
    await run(process.argv[2]);
    console.log("ok");
  } catch (err) {
    console.error(err instanceof Error ? err.stack : String(err));
    process.exit(1);
  }
}
