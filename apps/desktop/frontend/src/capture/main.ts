// The capture windows' page; what it draws comes with the capture screens.
document.documentElement.style.background = "transparent";
document.body.style.margin = "0";
document.body.style.cursor = "crosshair";
