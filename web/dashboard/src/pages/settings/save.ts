// Each card of the Settings page saves the settings whole: what was loaded, with the card's own
// part as edited. Stored secrets come back as empty fields, and an empty field keeps them.

import * as api from "../../api";
import type { ServerSettings } from "../../types";

export function saveSettings(stored: ServerSettings, change: Partial<ServerSettings>): Promise<unknown> {
  return api.putSettings({ ...stored, ...change });
}

export function storedHint(isSet: boolean, what: string): string | undefined {
  return isSet ? `${what} is stored; leave empty to keep it.` : undefined;
}
