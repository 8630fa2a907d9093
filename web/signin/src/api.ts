// Calls to the server's JSON routes. Every reply is JSON; an error reply carries "error".

export interface Reply {
  ok: boolean;
  data: Record<string, unknown>;
}

async function call(method: string, path: string, body?: unknown): Promise<Reply> {
  const init: RequestInit = { method, credentials: "same-origin", headers: {} };
  if (body !== undefined) {
    init.headers = { "Content-Type": "application/json" };
    init.body = JSON.stringify(body);
  }
  let res: Response;
  try {
    res = await fetch(path, init);
  } catch {
    return { ok: false, data: { error: "The server could not be reached. Check your connection and try again." } };
  }
  let data: Record<string, unknown> = {};
  try {
    const parsed: unknown = await res.json();
    if (parsed !== null && typeof parsed === "object") {
      data = parsed as Record<string, unknown>;
    }
  } catch {
    data = {};
  }
  if (!res.ok && typeof data.error !== "string") {
    data = { error: `The server answered ${res.status}. Try again in a moment.` };
  }
  return { ok: res.ok, data };
}

export const getJSON = (path: string) => call("GET", path);
export const postJSON = (path: string, body: unknown) => call("POST", path, body);

export function text(data: Record<string, unknown>, key: string): string {
  const v = data[key];
  return typeof v === "string" ? v : "";
}
