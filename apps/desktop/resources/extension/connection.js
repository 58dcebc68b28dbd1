// One WebSocket to the collector. The collector answers every request in
// the order it came, so replies are matched to a queue of waiting callers.
// An accepted upload announcement gets no reply of its own: the announcement
// and its bytes together wait for one.

import { pingMessage, readReply } from "./protocol.js";

export const PING_PERIOD_MS = 20_000;  // the collector closes a link silent for 30 s
const CONNECT_LIMIT_MS = 5_000;
const REPLY_LIMIT_MS = 10 * 60_000;  // a batch of 100 downloads may take long
const NOT_RUNNING = "无法连接到 Lumenarch：请先启动程序";

export class Collector {
  constructor(url, { onState = () => {}, WebSocketImpl = globalThis.WebSocket, fetchImpl = (...a) => fetch(...a) } = {}) {
    this.url = url;
    this.onState = onState;
    this.WebSocketImpl = WebSocketImpl;
    this.fetchImpl = fetchImpl;
    this.ws = null;
    this.opening = null;
    this.waiting = [];
    this.pinger = null;
    this.connected = false;
  }

  // Opens the link unless it is open; resolves once it is, rejects when the
  // program is not there. A plain request asks first: a refused WebSocket
  // lands in the browser's error list of the extension, every half minute
  // while the program is closed, a refused request does not.
  connect() {
    if (this.ws && this.ws.readyState === 1) return Promise.resolve();
    if (this.opening) return this.opening;
    this.opening = (async () => {
      try {
        await this.fetchImpl(new URL("/", this.url.replace(/^ws/, "http")).href, { cache: "no-store" });
      } catch {
        throw new Error(NOT_RUNNING);
      }
      await this.open();
    })().finally(() => {
      this.opening = null;
    });
    return this.opening;
  }

  open() {
    return new Promise((resolve, reject) => {
      let ws;
      try {
        ws = new this.WebSocketImpl(this.url);
      } catch (e) {
        reject(e);
        return;
      }
      let settled = false;
      ws.binaryType = "arraybuffer";
      const limit = setTimeout(() => ws.close(), CONNECT_LIMIT_MS);
      ws.onopen = () => {
        clearTimeout(limit);
        settled = true;
        this.ws = ws;
        this.startPings();
        this.setConnected(true);
        resolve();
        // The collector counts the extension present from its first message.
        this.ping().catch(() => {});
      };
      ws.onmessage = (e) => this.received(e.data);
      ws.onclose = () => {
        clearTimeout(limit);
        if (this.ws === ws) this.closed();
        if (!settled) {
          settled = true;
          reject(new Error(NOT_RUNNING));
        }
      };
      ws.onerror = () => {};
    });
  }

  startPings() {
    clearInterval(this.pinger);
    this.pinger = setInterval(() => this.ping().catch(() => {}), PING_PERIOD_MS);
  }

  async ping() {
    return this.request(pingMessage());
  }

  setConnected(value) {
    if (this.connected === value) return;
    this.connected = value;
    this.onState(value);
  }

  closed() {
    clearInterval(this.pinger);
    this.pinger = null;
    this.ws = null;
    const waiting = this.waiting;
    this.waiting = [];
    for (const w of waiting) {
      clearTimeout(w.timer);
      w.reject(new Error("与 Lumenarch 的连接已断开"));
    }
    this.setConnected(false);
  }

  received(data) {
    if (typeof data !== "string") return;
    const w = this.waiting.shift();
    if (!w) return;
    clearTimeout(w.timer);
    const reply = readReply(data);
    w.resolve(reply);
  }

  // Sends a text message (and, for an upload, its bytes) and waits for the
  // reply, at most `limitMs`.
  async request(text, bytes, limitMs = REPLY_LIMIT_MS) {
    await this.connect();
    const ws = this.ws;
    return new Promise((resolve, reject) => {
      const w = { resolve, reject, timer: null };
      w.timer = setTimeout(() => {
        // A reply that never comes leaves the queue out of step: start over.
        reject(new Error(`Lumenarch 在 ${Math.round(limitMs / 1000)} 秒内没有回复`));
        ws.close();
      }, limitMs);
      this.waiting.push(w);
      ws.send(text);
      if (bytes) ws.send(bytes);
    });
  }

  close() {
    if (this.ws) this.ws.close();
  }
}
