// The colour theme: a stored "light" or "dark", or the system's preference when none is stored.

export function applyStoredTheme(): void {
  const stored = localStorage.getItem("theme");
  if (stored === "light" || stored === "dark") {
    document.documentElement.dataset.theme = stored;
  }
}

export function showingTheme(): "light" | "dark" {
  const set = document.documentElement.dataset.theme;
  if (set === "light" || set === "dark") {
    return set;
  }
  return matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
}

// Switches to the opposite of what is showing and remembers it.
export function toggleTheme(): "light" | "dark" {
  const next = showingTheme() === "dark" ? "light" : "dark";
  document.documentElement.dataset.theme = next;
  localStorage.setItem("theme", next);
  return next;
}
