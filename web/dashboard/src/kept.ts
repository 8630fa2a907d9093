// Answers that the automatic refresh asks for again and again. A Kept slot holds the last answer
// of one route: the same text again gives back the same value without parsing it, and in a new
// text's value every part equal to the last answer's part is that part itself. Views can then
// tell by reference what changed and skip the rest, and a refresh of an unchanged page makes no
// garbage for the collector to trace. Kept values are shared between draws, so they are frozen:
// code that sorts or changes one in place fails instead of corrupting the next draw.

export function parseJson(text: string): unknown {
  try {
    return text === "" ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

export class Kept {
  private path = "";
  private text = "";
  private value: unknown = null;

  take(path: string, text: string): unknown {
    if (path === this.path && text === this.text) {
      return this.value;
    }
    const value = reuse(path === this.path ? this.value : undefined, parseJson(text));
    this.path = path;
    this.text = text;
    this.value = value;
    return value;
  }
}

type Tree = Record<string, unknown>;

const isTree = (v: unknown): v is Tree => typeof v === "object" && v !== null;
const idOf = (v: unknown): unknown => (isTree(v) && !Array.isArray(v) ? v.id : undefined);
const own = (o: Tree, key: string) => Object.prototype.hasOwnProperty.call(o, key);

// next, freshly parsed, with every part deep-equal to the matching part of prev replaced by
// prev's (prev itself when all is equal) and every new part frozen. List items are matched by
// position, or by their "id" where an item was added or removed.
export function reuse(prev: unknown, next: unknown): unknown {
  if (!isTree(next)) {
    return next;
  }
  return Array.isArray(next) ? reuseList(prev, next) : reuseRecord(prev, next);
}

function reuseList(prev: unknown, next: unknown[]): unknown {
  const old = Array.isArray(prev) ? prev : [];
  let same = Array.isArray(prev) && old.length === next.length;
  let byId: Map<unknown, unknown> | null = null;
  for (let i = 0; i < next.length; i++) {
    let match = old[i];
    const id = idOf(next[i]);
    if (id !== idOf(match)) {
      byId ??= new Map(old.map((o) => [idOf(o), o]));
      match = byId.get(id);
    }
    next[i] = reuse(match, next[i]);
    same = same && next[i] === old[i];
  }
  return same ? prev : Object.freeze(next);
}

function reuseRecord(prev: unknown, next: Tree): unknown {
  const old = isTree(prev) && !Array.isArray(prev) ? prev : undefined;
  let same = old !== undefined && keyCount(old) === keyCount(next);
  for (const key in next) {
    const had = old !== undefined && own(old, key);
    next[key] = reuse(had ? old[key] : undefined, next[key]);
    same = same && had && next[key] === old![key];
  }
  return same ? prev : Object.freeze(next);
}

function keyCount(o: Tree): number {
  let n = 0;
  for (const _ in o) {
    n++;
  }
  return n;
}
