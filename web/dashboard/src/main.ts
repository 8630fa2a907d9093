// The dashboard's entry point: applies the stored theme and draws the application.

import { h, render } from "preact";
import { App } from "./frame/app";
import { applyStoredTheme } from "./frame/theme";
import { pages } from "./pages";

applyStoredTheme();
render(h(App, { pages }), document.getElementById("app")!);
