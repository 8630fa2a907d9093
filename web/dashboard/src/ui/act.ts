// Runs a change of a page: says so and draws the page again, or shows why it was refused.
// Whether it went through, so a form can clear what was typed.

import type { PageContext } from "../frame/registry";
import { confirmed, showError } from "./notice";

export async function act(work: () => Promise<unknown>, done: string, ctx: PageContext): Promise<boolean> {
  try {
    await work();
    confirmed(done);
    ctx.redraw();
    return true;
  } catch (err) {
    showError(err);
    return false;
  }
}
