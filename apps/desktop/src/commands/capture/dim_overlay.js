// Lays a dark, click-through shade over the page, or removes it. Only
// visual: it blocks no clicks and reads nothing of the page.
(function (dimmed) {
  "use strict";
  var id = "lumenarch-onboarding-shade";
  var shade = document.getElementById(id);
  if (!dimmed) {
    if (shade) shade.remove();
    return;
  }
  if (shade || !document.documentElement) return;
  shade = document.createElement("div");
  shade.id = id;
  shade.setAttribute("aria-hidden", "true");
  var rules = {
    position: "fixed", inset: "0", margin: "0", padding: "0", border: "0",
    width: "100vw", height: "100vh", "max-width": "none", "max-height": "none",
    background: "rgba(0,0,0,.56)", "pointer-events": "none", "z-index": "2147483647",
  };
  Object.keys(rules).forEach(function (name) { shade.style.setProperty(name, rules[name], "important"); });
  var style = document.createElement("style");
  style.textContent = "#" + id + "::backdrop{background:transparent!important;pointer-events:none!important}";
  shade.appendChild(style);
  // In the top layer the shade covers the page's own modal dialogs too.
  var popover = typeof shade.showPopover === "function";
  if (popover) shade.setAttribute("popover", "manual");
  document.documentElement.appendChild(shade);
  if (popover) shade.showPopover();
})(__LUMENARCH_DIMMED__);
