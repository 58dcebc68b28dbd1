// The capture windows' page: "?screenshot=capture" is a snip window over one
// display, "?screenshot=pin" a pinned image.
import "../ui/tokens.css";
import "./capture.css";
import { startPin } from "./pin";
import { startSnip } from "./snip";

const root = document.getElementById("capture")!;
const kind = new URLSearchParams(location.search).get("screenshot");
if (kind === "pin") startPin(root);
else startSnip(root);
