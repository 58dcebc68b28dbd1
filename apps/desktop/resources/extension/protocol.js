// The messages the collector understands and how its replies read. Plain
// functions without browser APIs, so they run under node:test as well.

export const BATCH_LIMIT = 100;
export const UPLOAD_LIMIT = 50 * 1024 * 1024;
// The collector refuses text messages over 64 KiB; a long URL is cut so
// that the upload's announcement always fits.
const URL_FIELD_LIMIT = 8 * 1024;

// How an image reaches the program:
// "url":  the program downloads it itself (public http and https);
// "blob": the browser reads the bytes and uploads them — data: and blob:
//         images, and addresses the program will not download (this
//         machine and private networks), which the browser already shows;
// null:   not an image we can take (an extension page, a file, …).
export function route(url) {
  if (typeof url !== "string" || url === "") return null;
  if (url.startsWith("data:")) return /^data:image\//i.test(url) ? "blob" : null;
  if (url.startsWith("blob:")) return "blob";
  let u;
  try {
    u = new URL(url);
  } catch {
    return null;
  }
  if (u.protocol !== "http:" && u.protocol !== "https:") return null;
  return isPrivateHost(u.hostname) ? "blob" : "url";
}

function isPrivateHost(host) {
  const h = host.toLowerCase();
  if (h === "localhost" || h.endsWith(".localhost")) return true;
  const v4 = /^(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(h);
  if (v4) return privateV4(v4.slice(1).map(Number));
  if (h.startsWith("[")) {
    const a = h.slice(1, -1);
    if (a === "::" || a === "::1") return true;
    const mapped = /^::ffff:(\d+)\.(\d+)\.(\d+)\.(\d+)$/.exec(a);
    if (mapped) return privateV4(mapped.slice(1).map(Number));
    // The URL parser writes a mapped address in hex: ::ffff:7f00:1.
    const hex = /^::ffff:([0-9a-f]{1,4}):([0-9a-f]{1,4})$/.exec(a);
    if (hex) {
      const hi = parseInt(hex[1], 16);
      const lo = parseInt(hex[2], 16);
      return privateV4([hi >> 8, hi & 255, lo >> 8, lo & 255]);
    }
    return /^f[cd]/.test(a) || /^fe[89ab]/.test(a) || a.startsWith("ff");
  }
  return false;
}

function privateV4([a, b]) {
  return (
    a === 0 || a === 10 || a === 127 || a >= 224 ||
    (a === 100 && b >= 64 && b <= 127) ||
    (a === 169 && b === 254) ||
    (a === 172 && b >= 16 && b <= 31) ||
    (a === 192 && b === 168)
  );
}

// The page an image was found on counts as its source only when it is a web
// page; the program ignores anything else anyway.
function webPage(pageUrl) {
  return typeof pageUrl === "string" && /^https?:\/\//i.test(pageUrl) ? pageUrl : undefined;
}

export function pingMessage() {
  return JSON.stringify({ type: "ping" });
}

export function saveMessage(url, pageUrl) {
  const m = { type: "save", url };
  const page = webPage(pageUrl);
  if (page) m.page_url = page;
  return JSON.stringify(m);
}

// One batch of at most BATCH_LIMIT images; each item keeps its index so the
// reply's results can be matched to what the user picked.
export function batchMessage(items, pageUrl) {
  if (items.length === 0 || items.length > BATCH_LIMIT) throw new RangeError(`a batch holds 1 to ${BATCH_LIMIT} images`);
  const m = {
    type: "save_batch",
    items: items.map((it) => ({ url: it.url, index: it.index, media_kind: "image" })),
  };
  const page = webPage(pageUrl);
  if (page) m.page_url = page;
  return JSON.stringify(m);
}

export function chunk(items, size = BATCH_LIMIT) {
  const out = [];
  for (let i = 0; i < items.length; i += size) out.push(items.slice(i, i + size));
  return out;
}

function cut(text) {
  return text.length > URL_FIELD_LIMIT ? text.slice(0, URL_FIELD_LIMIT) : text;
}

// A data: URL is named by its header alone: the payload travels as bytes.
function shortUrl(url) {
  if (url.startsWith("data:")) {
    const comma = url.indexOf(",");
    return comma < 0 ? "data:" : url.slice(0, comma);
  }
  return cut(url);
}

// The announcement of an upload; the bytes follow in one binary frame.
export function blobMetadata({ requestedUrl, effectiveUrl, pageUrl, fileName, contentType }) {
  const m = { type: "save_blob", requested_url: shortUrl(requestedUrl) };
  if (effectiveUrl && effectiveUrl !== requestedUrl && !effectiveUrl.startsWith("data:")) m.effective_url = cut(effectiveUrl);
  const page = webPage(pageUrl);
  if (page) m.page_url = cut(page);
  const name = fileName ?? fileNameFor(effectiveUrl || requestedUrl, contentType);
  if (name) m.file_name = name;
  if (contentType) m.content_type = contentType;
  return JSON.stringify(m);
}

const EXTENSIONS = {
  "image/png": "png",
  "image/jpeg": "jpg",
  "image/gif": "gif",
  "image/webp": "webp",
  "image/svg+xml": "svg",
  "image/bmp": "bmp",
  "image/tiff": "tiff",
  "image/avif": "avif",
};

// A file name for uploaded bytes: the URL's last path segment, else
// "image", with an extension from the media type when it has none.
export function fileNameFor(url, contentType) {
  let base = "";
  if (typeof url === "string" && /^https?:/i.test(url)) {
    try {
      const seg = new URL(url).pathname.split("/").pop() ?? "";
      base = decodeURIComponent(seg).replace(/[\\/:*?"<>|\u0000-\u001f]/g, "_").slice(0, 120);
    } catch {
      base = "";
    }
  }
  const type = (contentType ?? "").split(";")[0].trim().toLowerCase();
  const ext = EXTENSIONS[type];
  if (!base) base = "image";
  if (ext && !/\.[A-Za-z0-9]{2,5}$/.test(base)) base += "." + ext;
  return base;
}

// The bytes and media type of a data: URL; null when it is not one.
export function decodeDataUrl(url) {
  const m = /^data:([^,]*?),(.*)$/s.exec(url);
  if (!m) return null;
  const params = m[1].split(";");
  const type = params[0] || "text/plain";
  const base64 = params.slice(1).some((p) => p.toLowerCase() === "base64");
  let bytes;
  if (base64) {
    const bin = atob(m[2].replace(/\s+/g, ""));
    bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  } else {
    bytes = new TextEncoder().encode(decodeURIComponent(m[2]));
  }
  return { bytes, contentType: type };
}

// What a reply means for the user: whether it worked and a short text.
export function readReply(text) {
  let r;
  try {
    r = JSON.parse(text);
  } catch {
    return { ok: false, error: "程序的回复无法读取" };
  }
  if (r === null || typeof r !== "object") return { ok: false, error: "程序的回复无法读取" };
  return r;
}

export function summary(reply) {
  if (Array.isArray(reply.results) && typeof reply.total === "number") {
    return reply.ok ? `已保存 ${reply.saved} 张图片` : `已保存 ${reply.saved ?? 0} / ${reply.total} 张图片`;
  }
  if (reply.ok) return reply.name ? `已保存：${reply.name}` : "已保存";
  return `未保存：${reply.error ?? "未知错误"}`;
}

// Refusals of a download that the browser may still get right with its own
// session (private address, a redirect there, a page behind a sign-in).
export function worthUploading(reply) {
  if (reply.ok || typeof reply.error !== "string") return false;
  return /^media: (unsafe or invalid download url|download .* status (401|403|404|3\d\d)\b)/.test(reply.error);
}
