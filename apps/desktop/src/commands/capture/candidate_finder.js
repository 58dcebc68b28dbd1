// Finds and ranks image addresses in dropped markup, srcset lists and text.
// Pure functions; attached to the page as LumenarchCandidates, and the
// module's export when loaded as CommonJS.
(function (root) {
  "use strict";

  var MAX_CANDIDATES = 100;

  function decodeEntities(value) {
    var text = value == null ? "" : String(value);
    // The ampersand first, so a doubly encoded sign decodes all the way.
    return text
      .replace(/&amp;/gi, "&")
      .replace(/&quot;/gi, '"')
      .replace(/&#39;|&apos;/gi, "'")
      .replace(/&lt;/gi, "<")
      .replace(/&gt;/gi, ">");
  }

  function normalizeCandidateUrl(value, base) {
    try {
      var text = decodeEntities(value).trim().replace(/^["']/, "").replace(/["']$/, "");
      if (!text) return null;
      if (/^blob:/i.test(text)) return { url: text, kind: "blob" };
      if (/^data:image\//i.test(text)) return { url: text, kind: "data" };
      var parsed = base ? new URL(text, base) : new URL(text);
      if (parsed.protocol !== "http:" && parsed.protocol !== "https:") return null;
      parsed.hash = "";
      return { url: parsed.href, kind: "image-url" };
    } catch (e) {
      return null;
    }
  }

  function parseSrcset(value, base) {
    var pieces = [];
    String(value == null ? "" : value).split(",").forEach(function (piece) {
      var tokens = piece.trim().split(/\s+/).filter(Boolean);
      if (!tokens.length) return;
      var address = normalizeCandidateUrl(tokens[0], base);
      if (!address) return;
      var descriptor = tokens[1] || "1x";
      var type = /w$/i.test(descriptor) ? "w" : "x";
      var score = parseFloat(descriptor);
      if (!score) score = type === "x" ? 1 : 0;
      pieces.push({ url: address.url, kind: address.kind, type: type, score: score });
    });
    var widths = pieces.filter(function (p) { return p.type === "w"; });
    var competing = widths.length ? widths : pieces;
    var best = null;
    competing.forEach(function (p) {
      if (!best || p.score > best.score) best = p;
    });
    return best;
  }

  function toNumber(value) {
    var n = Number(value);
    return isFinite(n) ? n : 0;
  }

  function candidate(value, base, options) {
    var address = normalizeCandidateUrl(value, base);
    if (!address) return null;
    var o = options || {};
    var item = {
      url: address.url,
      kind: address.kind,
      source: o.source || "unknown",
      priority: toNumber(o.priority),
      pageUrl: o.pageUrl || base || "",
      width: toNumber(o.width),
      height: toNumber(o.height),
      visible: o.visible !== false,
      explicit: !!o.explicit,
    };
    if (o.extra) Object.keys(o.extra).forEach(function (k) { item[k] = o.extra[k]; });
    return item;
  }

  function rankAndDedupe(items, max) {
    var limit = max == null ? MAX_CANDIDATES : max;
    var kept = [];
    var index = {};
    (items || []).forEach(function (item) {
      if (!item) return;
      // Tracking pixels, unless the user pointed at them.
      if (!item.explicit && item.width > 0 && item.height > 0 && item.width <= 2 && item.height <= 2) return;
      var score = toNumber(item.priority) + Math.min((item.width * item.height) / 10000, 100) + (item.visible ? 5 : 0);
      if (Object.prototype.hasOwnProperty.call(index, item.url)) {
        var slot = kept[index[item.url]];
        if (score > slot.score) slot.item = item, slot.score = score;
        return;
      }
      index[item.url] = kept.length;
      kept.push({ item: item, score: score, order: kept.length });
    });
    kept.sort(function (a, b) { return b.score - a.score || a.order - b.order; });
    return kept.slice(0, limit).map(function (slot) { return slot.item; });
  }

  // The value of `name` in a tag's text; a hyphen counts as a word
  // boundary, so "src" is also found at the end of "data-src".
  function readAttribute(tag, name) {
    var pattern = new RegExp("(?:^|[^\\w])" + name + "\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s>]+))", "i");
    var match = pattern.exec(tag);
    if (!match) return "";
    return decodeEntities(match[1] != null ? match[1] : match[2] != null ? match[2] : match[3]);
  }

  function tagCandidate(tag, base, pageUrl) {
    var options = { priority: 1000, explicit: true, pageUrl: pageUrl };
    var srcset = readAttribute(tag, "srcset") || readAttribute(tag, "data-srcset") || readAttribute(tag, "data-lazy-srcset");
    var choice = srcset ? parseSrcset(srcset, base) : null;
    if (choice) return candidate(choice.url, base, Object.assign({ source: "drop-srcset" }, options));
    var names = ["src", "data-src", "data-original", "data-lazy-src", "data-original-src"];
    for (var i = 0; i < names.length; i++) {
      var value = readAttribute(tag, names[i]);
      if (value) return candidate(value, base, Object.assign({ source: "drop-html" }, options));
    }
    return null;
  }

  function extractImageCandidatesFromHtml(html, base, options) {
    var pageUrl = (options && options.pageUrl) || base;
    var found = [];
    var tagPattern = /<(?:img|source)\b[^>]*>/gi;
    // A picture's sources and fallback image are one logical image.
    var rest = String(html == null ? "" : html).replace(/<picture\b[\s\S]*?<\/picture\s*>/gi, function (picture) {
      var tags = picture.match(tagPattern) || [];
      for (var i = 0; i < tags.length; i++) {
        var c = tagCandidate(tags[i], base, pageUrl);
        if (c) {
          found.push(c);
          break;
        }
      }
      return " ";
    });
    (rest.match(tagPattern) || []).forEach(function (tag) {
      var c = tagCandidate(tag, base, pageUrl);
      if (c) found.push(c);
    });
    return rankAndDedupe(found, MAX_CANDIDATES);
  }

  function dropCandidatesFromValues(values) {
    var v = values || {};
    var fromMarkup = extractImageCandidatesFromHtml(v.html, v.base, { pageUrl: v.base });
    // A link wrapped around an image is not mixed in.
    if (fromMarkup.length) return fromMarkup;
    var found = [];
    [v.uriList, v.plain].forEach(function (text) {
      // A comment line goes whole, blanks and all.
      var lines = String(text == null ? "" : text).split(/\r?\n|\r/).filter(function (line) {
        return line.trim().charAt(0) !== "#";
      });
      lines.join("\n").split(/\s+/).forEach(function (token) {
        if (!token || token.charAt(0) === "#") return;
        var c = candidate(token, v.base, {
          source: "drop-text", priority: 900, pageUrl: v.base, explicit: true, extra: { kind: "page-or-image" },
        });
        if (c) found.push(c);
      });
    });
    return rankAndDedupe(found, MAX_CANDIDATES);
  }

  var api = {
    MAX_CANDIDATES: MAX_CANDIDATES,
    normalizeCandidateUrl: normalizeCandidateUrl,
    parseSrcset: parseSrcset,
    candidate: candidate,
    rankAndDedupe: rankAndDedupe,
    rankAndDupe: rankAndDedupe,
    extractImageCandidatesFromHtml: extractImageCandidatesFromHtml,
    dropCandidatesFromValues: dropCandidatesFromValues,
  };
  root.LumenarchCandidates = api;
  if (typeof module === "object" && module && module.exports) module.exports = api;
})(typeof globalThis === "object" ? globalThis : this);
