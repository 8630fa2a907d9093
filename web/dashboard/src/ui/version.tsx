// An agent's version: "Updating" while an update is pending, and when a newer release exists,
// that release with an Update button usable only when the agent updates itself.

import { older } from "../versions";

interface Props {
  name: string;
  version: string | undefined;
  latest: string;
  updating: boolean;
  autoUpdate: boolean;
  onUpdate: () => void;
}

export function AgentVersion({ name, version, latest, updating, autoUpdate, onUpdate }: Props) {
  if (updating) {
    return <>{`${version ?? ""} Updating`}</>;
  }
  if (version && latest !== "" && older(version, latest)) {
    return (
      <>
        {version} (newer: {latest}){" "}
        <button type="button" class="secondary" disabled={!autoUpdate} title={autoUpdate ? undefined : "The agent runs without auto-update."} aria-label={`Update ${name}`} onClick={onUpdate}>
          Update
        </button>
      </>
    );
  }
  return <>{version ?? "unknown"}</>;
}
