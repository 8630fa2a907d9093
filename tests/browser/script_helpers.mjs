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
