// Makes the image under the pointer draggable out of the page and puts the
// capture payload on the drag. It reads the page and writes only to the
// drag's data and the pressed element; it calls nothing outside the page.
(function () {
  "use strict";
  if (window.__lumenarchExplorerInstalled) return;
  window.__lumenarchExplorerInstalled = true;

  var PAYLOAD_TYPE = "application/x-lumenarch-explorer";
  var TEXT_PREFIX = "lumenarch-explorer:";
  var pending = null;

  function clearPress() {
    if (!pending) return;
    var handle = pending.handle;
    if (pending.draggable == null) handle.removeAttribute("draggable");
    else handle.setAttribute("draggable", pending.draggable);
    if (!pending.drag) handle.style.removeProperty("-webkit-user-drag");
    else handle.style.setProperty("-webkit-user-drag", pending.drag, pending.dragPriority);
    pending = null;
  }

  function isVisibleImage(el) {
    if (!el || el.tagName !== "IMG") return false;
    var style = getComputedStyle(el);
    if (style.visibility === "hidden" || !(parseFloat(style.opacity) > 0)) return false;
    var box = el.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  }

  function contains(box, x, y) {
    return x >= box.left && x < box.right && y >= box.top && y < box.bottom;
  }

  function imageAt(event) {
    var path = event.composedPath ? event.composedPath() : [];
    for (var i = 0; i < path.length; i++) if (path[i] && path[i].tagName === "IMG") return path[i];
    var target = event.target;
    if (!(target instanceof Element)) return null;
    if (target.closest("button, input, textarea, select, [contenteditable='true'], [contenteditable='']")) return null;
    var x = event.clientX, y = event.clientY;
    var stacked = document.elementsFromPoint(x, y);
    for (var j = 0; j < stacked.length; j++) if (isVisibleImage(stacked[j])) return stacked[j];
    // A link or clear layer laid over a card's image, never the page's first image.
    var el = target;
    for (var level = 0; level < 4 && el && el !== document.body; level++, el = el.parentElement) {
      var hits = Array.prototype.filter.call(el.querySelectorAll("img"), function (img) {
        var box = img.getBoundingClientRect();
        return box.width > 0 && box.height > 0 && contains(box, x, y);
      });
      if (hits.length === 1) return hits[0];
      if (hits.length > 1) {
        var visible = hits.filter(isVisibleImage);
        return visible.length ? visible[visible.length - 1] : null;
      }
    }
    return null;
  }

  function resolve(value) {
    try {
      return new URL(value, document.baseURI).href;
    } catch (e) {
      return "";
    }
  }

  function chosenAddress(img) {
    var srcset = img.getAttribute("srcset") || img.getAttribute("data-srcset") || img.getAttribute("data-lazy-srcset");
    var finder = window.LumenarchCandidates;
    if (srcset && finder) {
      var choice = finder.parseSrcset(srcset, document.baseURI);
      if (choice) return choice.url;
    }
    var lazy = img.getAttribute("data-src") || img.getAttribute("data-original") || img.getAttribute("data-lazy-src");
    if (lazy) {
      var normal = finder ? finder.normalizeCandidateUrl(lazy, document.baseURI) : { url: resolve(lazy) };
      if (normal && normal.url) return normal.url;
    }
    return img.currentSrc || img.src || "";
  }

  function pageAddress(target, img) {
    var page = location.href;
    var link = (target instanceof Element && target.closest("a[href]")) || img.closest("a[href]");
    if (!link) return page;
    try {
      var address = new URL(link.getAttribute("href"), document.baseURI);
      if (address.origin === location.origin) return address.href;
    } catch (e) {
      // An address that does not parse keeps the location.
    }
    return page;
  }

  window.addEventListener("pointerdown", function (event) {
    clearPress();
    if (event.button !== 0) return;
    var img = imageAt(event);
    if (!img) return;
    var handle = event.target instanceof Element ? event.target : img;
    pending = {
      image: img,
      handle: handle,
      draggable: handle.getAttribute("draggable"),
      drag: handle.style.getPropertyValue("-webkit-user-drag"),
      dragPriority: handle.style.getPropertyPriority("-webkit-user-drag"),
    };
    handle.setAttribute("draggable", "true");
    // A page style that forbids dragging would otherwise win.
    handle.style.setProperty("-webkit-user-drag", "element", "important");
  }, true);
  window.addEventListener("pointerup", clearPress, true);
  window.addEventListener("dragend", clearPress, true);

  window.addEventListener("dragstart", function (event) {
    var target = event.target;
    var img = pending && (pending.handle === target || (target instanceof Node && target.contains(pending.handle)))
      ? pending.image
      : imageAt(event);
    if (!img || !event.dataTransfer) return;
    var imageUrl = chosenAddress(img);
    if (!/^https?:/i.test(imageUrl)) return;
    var payload = JSON.stringify({ version: 1, imageUrl: imageUrl, pageUrl: pageAddress(target, img) });
    event.dataTransfer.setData(PAYLOAD_TYPE, payload);
    event.dataTransfer.setData("text/plain", TEXT_PREFIX + payload);
    event.dataTransfer.effectAllowed = "copy";
    // The page can neither replace the payload nor cancel the drag.
    event.stopImmediatePropagation();
  }, true);
})();
