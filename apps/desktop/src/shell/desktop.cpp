/*
 * Shows the program's windows with GTK and WebKitGTK and carries calls and events between their
 * pages and the back end. The window registry posts its changes to one queue, which the GTK main
 * loop drains in order. A page's call arrives as a script message or as a POST to the call scheme,
 * is checked to come from the window's own page and goes to host.invoke with a reply that is
 * settled on the main thread. Events travel as scripts and are held until the page's bridge
 * reports ready. The display check, start, attach and run are called in that order.
 */
#include "shell/desktop.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "base/build_kind.hpp"
#include "base/ids.hpp"
#include "base/log.hpp"
#include "base/vocabulary.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/bridge_wire.hpp"
#include "shell/runtime.hpp"
#include "shell/command.hpp"
#include "shell/desktop_loop.hpp"
#include "shell/desktop_internal.hpp"
#include "shell/desktop_release_watch.hpp"
#include "shell/desktop_schemes.hpp"
#include "shell/page_policy.hpp"
#include "shell/windows.hpp"

namespace lumenarch::shell {

bool desktop_gpu_usable();  // desktop_gpu.cpp

namespace {

constexpr std::string_view kTarget = log_targets::kShell;
constexpr const char* kHandler = "lumenarch";
// Events kept for a page that is still loading; the oldest go beyond it.
constexpr size_t kMaxHeldEvents = 4096;
// A web process that keeps crashing is reloaded this often per minute.
constexpr int kMaxReloadsPerMinute = 3;

// Defines window.__LUMENARCH__ in every page of the program's own windows.
// The label is written in by the shell; the identity the back end acts on
// is the view's own, whatever a page does to this object.
constexpr std::string_view kBridgeScript = R"js((() => {
  if (window.__LUMENARCH__) return;
  const label = @LABEL@;
  // Only this top frame knows the key: a message without it (from a child
  // frame, which sees the raw handler too) is refused.
  const key = @KEY@;
  const handler = window.webkit.messageHandlers.lumenarch;
  const raw = handler.postMessage.bind(handler);
  const post = (m) => raw(Object.assign(m, { key }));
  const listeners = new Map();
  // Raw bytes cross as ArrayBuffers where this WebKit's messages carry
  // them; the first message finds out, in both directions. Where they do
  // not, a payload goes as a request body and an answer as Base64.
  let sendsBinary = false, takesBinary = false;
  const started = post({ ready: true, probe: new Uint8Array([7]).buffer }).then((r) => {
    sendsBinary = !!(r && r.took);
    takesBinary = !!(r && r.probe instanceof ArrayBuffer && new Uint8Array(r.probe)[0] === 7);
  }, () => {});
  const fromBase64 = (s) => Uint8Array.fromBase64 ? Uint8Array.fromBase64(s).buffer
                                                  : Uint8Array.from(atob(s), (c) => c.charCodeAt(0)).buffer;
  const own = (r, k) => r && Object.prototype.hasOwnProperty.call(r, k);
  const settle = (r) => {
    if (typeof r === "string") r = JSON.parse(r);
    if (own(r, "ok")) return r.ok;
    if (own(r, "bytes")) return r.bytes;
    if (own(r, "bytes64")) return fromBase64(r.bytes64);
    throw (r ? r.err : "no answer");
  };
  const toBuffer = (b) => {
    if (b instanceof ArrayBuffer) return b;
    if (ArrayBuffer.isView(b)) return b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength);
    throw new TypeError("options.bytes must be an ArrayBuffer or a typed array");
  };
  const call = (cmd, args, options) => {
    const text = !takesBinary;
    if (options && options.bytes !== undefined) {
      const buffer = toBuffer(options.bytes);
      if (sendsBinary) {
        return post({ line: JSON.stringify({ id: 0, cmd: String(cmd), bytes: "" }), bytes: buffer, text });
      }
      // The bytes as the body of a request, as they are.
      return fetch("lumenarch-ipc://localhost/call/" + encodeURIComponent(String(cmd)),
                   { method: "POST", body: buffer, headers: { "Content-Type": "text/plain" } })
        .then(async (r) => (r.headers.get("content-type") || "").startsWith("application/json")
                             ? r.json() : { bytes: await r.arrayBuffer() });
    }
    return post({ line: JSON.stringify({ id: 0, cmd: String(cmd), args: args === undefined ? {} : args }), text });
  };
  const invoke = (cmd, args, options) => started.then(() => call(cmd, args, options)).then(settle);
  const listen = (event, fn) => {
    const name = String(event);
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = { fn };
    set.add(entry);
    return () => { set.delete(entry); };
  };
  const deliver = (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const entry of [...set]) {
      try { entry.fn(payload, name); } catch (e) { console.error(e); }
    }
  };
  Object.defineProperty(window, "__LUMENARCH_DELIVER__", { value: deliver });
  Object.defineProperty(window, "__LUMENARCH__", {
    value: Object.freeze({ invoke, listen, window: label }),
    enumerable: true,
  });
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (e.target.closest("[data-lumenarch-drag-region]")) post({ drag: true }).catch(() => {});
  });
  // WebKit shows a page none of the files another program drops on it
  // (neither as files nor as their addresses). The shell hands the
  // addresses over while the drag comes in, and the page's own handlers get
  // the drop again, carrying them as text/uri-list.
  let desktopDrop = null;
  Object.defineProperty(window, "__LUMENARCH_DESKTOP_DROP__", { value: (uris) => { desktopDrop = uris; } });
  window.addEventListener("drop", (e) => {
    const uris = desktopDrop;
    desktopDrop = null;
    const dt = e.dataTransfer;
    if (!e.isTrusted || !uris || !uris.length || !dt || dt.files.length || dt.getData("text/uri-list")) return;
    e.stopImmediatePropagation();
    e.preventDefault();
    const carried = new DataTransfer();
    carried.setData("text/uri-list", uris.join("\r\n"));
    const { clientX, clientY, screenX, screenY, ctrlKey, shiftKey, altKey, metaKey } = e;
    e.target.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, composed: true, clientX, clientY,
                                                   screenX, screenY, ctrlKey, shiftKey, altKey, metaKey,
                                                   dataTransfer: carried }));
  }, { capture: true });
})();)js";

// A JSON string serves as a JavaScript literal and brings its own quotes and escapes, so a"b
// becomes "a\"b" and can be pasted into a script as it is.
std::string js_string(std::string_view s) { return json::to_string(json::Value(std::string(s))); }

// 24 random bytes become 48 hex digits; the two-digit format keeps leading zeros, so a byte of 7
// is written as 07. create() asks for a new key for each view.
std::string new_bridge_key() {
  std::array<std::uint8_t, 24> raw{};
  base::ids::random_bytes(raw);
  std::string key;
  for (std::uint8_t b : raw) key += fmt::format("{:02x}", b);
  return key;
}

// Leading slashes are dropped because both formats add one: "/index.html" and "index.html" give
// the same address. The page comes from the development server when the config asks for it, else
// from the program's own scheme.
std::string page_url(const DesktopConfig& config, const std::string& page) {
  std::string p = page;
  while (p.starts_with('/')) p.erase(0, 1);
  if (config.dev_server) return fmt::format("{}/{}", kDevServerOrigin, p);
  return fmt::format("{}://localhost/{}", kPagesScheme, p);
}

// Probed once and kept, so start(), each create() and the child webviews go by the same answer for
// the life of the process.
bool gpu_compositing_usable() {
  static const bool usable = desktop_gpu_usable();
  return usable;
}

}  // namespace

// Has to be the first use of GTK in the process, as the allowed backends count only before the
// display is opened. An unreachable display gives false, where plain gtk_init would end the
// program.
bool desktop_display_reachable() {
  // Snip windows are placed at exact screen positions: X11 only.
  gdk_set_allowed_backends("x11");
  // WM_CLASS of every window: the desktop entry's StartupWMClass matches it.
  // GTK's start-up sets the class from the program name, so it comes after.
  g_set_prgname("lumenarch-desktop");
  if (!gtk_init_check(nullptr, nullptr)) return false;
  gdk_set_program_class("lumenarch-desktop");
  return true;
}

std::string desktop_toolkit_versions() {
  return fmt::format("GTK {}.{}.{}, WebKitGTK {}.{}.{}", gtk_get_major_version(), gtk_get_minor_version(),
                     gtk_get_micro_version(), webkit_get_major_version(), webkit_get_minor_version(),
                     webkit_get_micro_version());
}

class DesktopWindows;

// One window and its view. Main thread only.
struct View {
  std::string label;
  WindowConfig config;
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;  // the page, and child views laid over it
  WebKitWebView* web = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::string key;     // what the bridge of its top frame signs messages with
  bool ready = false;  // the page's bridge has started
  // Oldest first. It is filled while ready is false and emptied in the same order by the bridge's
  // ready message.
  std::deque<std::string> held;  // event scripts waiting for it
  std::vector<std::move_only_function<void()>> on_ready;  // test evaluations waiting for it
  bool warned_held = false;
  // When the page was reloaded after its process ended; entries older than a minute are dropped at
  // the next such end.
  std::vector<std::chrono::steady_clock::time_point> reloads;
  LogicalSize size;
  // Set once the user has asked to close the window, while its widgets may still exist;
  // desktop_window_overlay then no longer offers it for child views.
  bool closing = false;
};

// The state behind Desktop. The queue and drain_posted are shared between threads under
// queue_mutex; the views and their widgets belong to the main thread, and other threads reach them
// by posting a function.
struct Desktop::Impl {
  DesktopConfig config;
  DesktopHost host;
  WebKitWebContext* context = nullptr;
  // Borrowed from the caller of make_windows. The signal handlers call through it without a null
  // check, so the registry has to stay alive as long as windows can emit signals.
  DesktopWindows* windows = nullptr;
  // Set only while run() is active; closing the main window stops this loop.
  boost::asio::io_context* main_io = nullptr;
  // Taken from the thread that constructs this object, so start() must be called on the thread
  // that will run the GTK loop.
  std::thread::id main_thread = std::this_thread::get_id();

  std::mutex queue_mutex;
  std::deque<std::move_only_function<void()>> queue;
  // True from the first function queued until drain() finds the queue empty, so also while a batch
  // taken off the queue is still running. It keeps one source at most pending.
  bool drain_posted = false;

  std::map<std::string, std::unique_ptr<View>, std::less<>> views;
  // A child webview's view by its label, for the test evaluation.
  std::function<WebKitWebView*(std::string_view)> child_view;

  // Any thread: runs `fn` on the main thread, after everything posted before.
  // Never runs it at once, not even on the main thread, so a caller's locks
  // and state are its own until it returns.
  void post(std::move_only_function<void()> fn) {
    {
      std::lock_guard lock(queue_mutex);
      queue.push_back(std::move(fn));
      if (drain_posted) return;
      drain_posted = true;
    }
    // An idle source raised to default priority: at its usual low priority, redrawing and other
    // work of the loop could keep the queue waiting. Attaching to the null context means GLib's
    // default main loop, which then holds its own reference to the source.
    auto source = glib::Source::adopt(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source.get(),
        [](gpointer self) -> gboolean {
          static_cast<Impl*>(self)->drain();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    g_source_attach(source.get(), nullptr);
  }

  // The same, but on the main thread with nothing queued `fn` runs at once:
  // an answer made there goes out without a trip round the loop, and still
  // after every event emitted before it.
  void run_or_post(std::move_only_function<void()> fn) {
    // An empty queue alone is not enough: while drain() runs a batch the queue may be empty
    // although earlier functions of that batch have yet to run. drain_posted is still true then,
    // so the new function is queued behind them. The lock is let go before fn runs, since fn may
    // itself post and would block on the same mutex.
    if (std::this_thread::get_id() == main_thread) {
      std::unique_lock lock(queue_mutex);
      if (queue.empty() && !drain_posted) {
        lock.unlock();
        fn();
        return;
      }
    }
    post(std::move(fn));
  }

  // Runs batches until the queue is found empty. That check and the clearing of drain_posted share
  // one lock, so a function posted at that moment is either seen here or gets a new source; none
  // is left behind.
  void drain() {
    for (;;) {
      std::deque<std::move_only_function<void()>> batch;
      {
        std::lock_guard lock(queue_mutex);
        if (queue.empty()) {
          drain_posted = false;
          return;
        }
        // Swapping the whole queue out lets the functions run without the lock. What they post
        // lands in the fresh queue and is run by the next turn of the loop, after the current
        // batch.
        batch.swap(queue);
      }
      for (auto& fn : batch) fn();
    }
  }

  View* find(std::string_view label) {
    auto it = views.find(label);
    return it == views.end() ? nullptr : it->second.get();
  }

  void apply(WindowOp op, const WindowState& state);
  void begin_move(const std::string& label);
  void grab_keyboard(const std::string& label, bool on);
  // The keyboard grab's own end, should nobody let go of it.
  guint keyboard_release = 0;
  // The release timeout holds this object: it must not outlive it.
  ~Impl() {
    if (!keyboard_release) return;
    g_source_remove(keyboard_release);
    if (GdkDisplay* display = gdk_display_get_default()) gdk_seat_ungrab(gdk_display_get_default_seat(display));
  }
  void create(const WindowState& state);
  void deliver_event(View& v, const std::string& script);
  void on_page_message(View& v, JSCValue* value, WebKitScriptMessageReply* reply);
  void on_call_request(WebKitURISchemeRequest* request);
};

// The registry's side of the desktop: it keeps the windows' state, and each hook here posts the
// matching change to the main thread. The widgets therefore trail the registry by a turn of the
// loop or more.
class DesktopWindows final : public Windows {
 public:
  explicit DesktopWindows(Desktop::Impl& d) : d_(d) {}
  void focus_from_system(const std::string* label) { system_focus(label); }

 protected:
  std::optional<std::string> refusal(WindowOp, std::string_view) override { return std::nullopt; }
  // The state is captured by value: the widgets get what held at this change, even if the registry
  // has moved on by the time the function runs.
  void applied(WindowOp op, const WindowState& state) override {
    d_.post([d = &d_, op, state] { d->apply(op, state); });
  }
  // The good status says just that the move was posted. If the window is gone when begin_move
  // runs, nothing happens and nobody is told.
  Status pointer_move(const WindowState& state) override {
    d_.post([d = &d_, label = state.config.label] { d->begin_move(label); });
    return {};
  }
  void keyboard_grab(const WindowState& state, bool on) override {
    d_.post([d = &d_, label = state.config.label, on] { d->grab_keyboard(label, on); });
  }

 private:
  Desktop::Impl& d_;
};

namespace {

// From this size on, an answer crosses to the page as JSON text.
constexpr size_t kTextAnswer = 16 * 1024;

// The answer to one page call, settled on the main thread.
class PageReply final : public ReplyTarget {
 public:
  // `text`: the page takes raw bytes as Base64 text.
  PageReply(Desktop::Impl& d, WebKitScriptMessageReply* reply, JSCContext* ctx, bool text)
      : d_(d), reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))), text_(text) {}

  // A command that drops its reply without answering would leave the page's promise pending for
  // good, so the last owner's release sends an error instead.
  ~PageReply() override {
    if (!answered_) send("\"err\":\"the command ended without an answer\"");
  }

  void deliver(std::string body) override {
    // Marked before sending, so the destructor adds no second answer. deliver may run once at
    // most, because send gives away the references held in reply_ and ctx_; Reply keeps to that by
    // moving its target out.
    answered_ = true;
    send(std::move(body));
  }

 private:
  void send(std::string body) {
    // The function captures the pointers and not this object, which may be destroyed before the
    // main thread gets to it.
    auto finish = [reply = reply_, ctx = ctx_, text = text_, body = std::move(body)]() mutable {
      // The references taken when the call came, dropped here on the main thread.
      auto own_ctx = glib::adopt(ctx);
      auto own_reply = glib::ScriptReply::adopt(reply);
      glib::Object<JSCValue> value;
      constexpr std::string_view kBytes = "\"bytes\":\"";
      // Renaming the member from "bytes" (7 characters with its quotes) to "bytes64" makes the
      // next test fail, so the body goes out as JSON and the page's settle() decodes the Base64
      // itself.
      if (body.starts_with(kBytes) && text) body.replace(0, 7, "\"bytes64\"");
      if (body.starts_with(kBytes)) {
        // Cuts the Base64 out between the 9 characters of the prefix and the closing quote:
        // "bytes":"Bw==" has 14 characters, so 14 - 9 - 1 = 4 are decoded, giving the single byte
        // 7.
        auto raw = wire::base64_decode(std::string_view(body).substr(kBytes.size(), body.size() - kBytes.size() - 1));
        // The array buffer uses this memory in place without copying it, so the string lives on
        // the heap until the buffer's release function deletes it. Base64 that does not decode is
        // answered as zero bytes.
        auto* data = new std::string(raw ? std::move(*raw) : std::string());
        auto buffer = glib::adopt(jsc_value_new_array_buffer(
            ctx, data->data(), data->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, data));
        value.reset(jsc_value_new_object(ctx, nullptr, nullptr));
        jsc_value_object_set_property(value.get(), "bytes", buffer.get());
      } else {
        // A large answer (a canvas of thousands of nodes) goes as its text,
        // which the page's bridge parses itself: an object built here is
        // copied over to the page, which takes ten times as long as parsing
        // it there. A small one goes as the object, as it always has.
        std::string text = "{" + body + "}";
        // The page's settle() parses an answer that arrives as a string, so both forms look the
        // same to the caller. The size includes the braces: 16383 bytes still go as an object,
        // 16384 as text.
        value.reset(text.size() >= kTextAnswer ? jsc_value_new_string(ctx, text.c_str())
                                               : jsc_value_new_from_json(ctx, text.c_str()));
      }
      webkit_script_message_reply_return_value(reply, value.get());
    };
    d_.run_or_post(std::move(finish));
  }

  Desktop::Impl& d_;
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
  bool text_;
  bool answered_ = false;
};

// Copies the content of an ArrayBuffer or typed array. None means the value is neither; an empty
// buffer, whose data pointer may be null, gives an empty string and so still counts as bytes.
std::optional<std::string> buffer_bytes(JSCValue* v) {
  gsize size = 0;
  if (jsc_value_is_array_buffer(v)) {
    auto* data = static_cast<const char*>(jsc_value_array_buffer_get_data(v, &size));
    return std::string(data ? data : "", data ? size : 0);
  }
  if (jsc_value_is_typed_array(v)) {
    // For a typed array the size comes back in elements, not bytes, hence the width: three 32-bit
    // floats give 3 * 4 = 12 bytes. One-byte kinds keep the width of 1.
    auto* data = static_cast<const char*>(jsc_value_typed_array_get_data(v, &size));
    gsize width = 1;
    switch (jsc_value_typed_array_get_type(v)) {
      case JSC_TYPED_ARRAY_INT16: case JSC_TYPED_ARRAY_UINT16: width = 2; break;
      case JSC_TYPED_ARRAY_INT32: case JSC_TYPED_ARRAY_UINT32: case JSC_TYPED_ARRAY_FLOAT32: width = 4; break;
      case JSC_TYPED_ARRAY_INT64: case JSC_TYPED_ARRAY_UINT64: case JSC_TYPED_ARRAY_FLOAT64: width = 8; break;
      default: break;
    }
    return std::string(data ? data : "", data ? size * width : 0);
  }
  return std::nullopt;
}

// A missing property and one that is no string both read as empty, so callers cannot tell them
// from an empty string.
std::string text_property(JSCValue* object, const char* name) {
  auto v = glib::adopt(jsc_value_object_get_property(object, name));
  std::string out;
  if (v && jsc_value_is_string(v.get())) out = glib::Chars::adopt(jsc_value_to_string(v.get())).get();
  return out;
}

// Only a real boolean true counts; truthy values such as 1 or "yes" do not.
bool has_true(JSCValue* object, const char* name) {
  auto v = glib::adopt(jsc_value_object_get_property(object, name));
  return v && jsc_value_is_boolean(v.get()) && jsc_value_to_boolean(v.get());
}

// Answers while the message handler is still running, so it needs no references of its own. The
// body is a single member without braces: "ok":null becomes {"ok":null}.
void reply_now(WebKitScriptMessageReply* reply, JSCContext* ctx, std::string_view body) {
  std::string text = "{" + std::string(body) + "}";
  auto value = glib::adopt(jsc_value_new_from_json(ctx, text.c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
}

}  // namespace

// Handles a message that on_script_message has already found to come from the window's own page.
// The ready and drag messages are answered here; all else must hold a call line, which goes to the
// host with a PageReply to answer later.
void Desktop::Impl::on_page_message(View& v, JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* ctx = jsc_value_get_context(value);
  if (!jsc_value_is_object(value)) return reply_now(reply, ctx, wire::err_body("invalid bridge message"));
  if (has_true(value, "ready")) {
    // Must be set before the loop: with ready still false, deliver_event would put each script
    // back into held and the loop would not end.
    v.ready = true;
    while (!v.held.empty()) {
      std::string script = std::move(v.held.front());
      v.held.pop_front();
      deliver_event(v, script);
    }
    // Taken out of the view before they run, so an evaluation is not repeated when the page
    // reloads and reports ready again. They come after the held events, so a script run here finds
    // those already handed to the page.
    auto waiting = std::move(v.on_ready);
    v.on_ready.clear();
    for (auto& fn : waiting) fn();
    // Whether the probe came as a buffer, and one going back.
    std::optional<std::string> got;
    // The page sent one byte of value 7 as a buffer. "took" tells it whether that arrived intact,
    // and the byte going back lets it test the other direction; from the two it picks how to send
    // and receive bytes.
    if (auto probe = glib::adopt(jsc_value_object_get_property(value, "probe"))) got = buffer_bytes(probe.get());
    auto answer = glib::adopt(jsc_value_new_object(ctx, nullptr, nullptr));
    auto took = glib::adopt(jsc_value_new_boolean(ctx, got && *got == "\x07"));
    auto null = glib::adopt(jsc_value_new_null(ctx));
    // Static because the buffer refers to this byte without copying it and has no release
    // function, so it must outlast the page's use of it.
    static char seven = 7;
    auto back = glib::adopt(jsc_value_new_array_buffer(ctx, &seven, 1, nullptr, nullptr));
    jsc_value_object_set_property(answer.get(), "ok", null.get());
    jsc_value_object_set_property(answer.get(), "took", took.get());
    jsc_value_object_set_property(answer.get(), "probe", back.get());
    webkit_script_message_reply_return_value(reply, answer.get());
    return;
  }
  if (has_true(value, "drag")) {
    GdkDisplay* display = gtk_widget_get_display(v.window);
    // The page sends no position, so the pointer is asked where it is now. The bridge posts this
    // for the primary button only, which is 0 in the DOM and 1 in the GTK call below.
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(v.window), 1, x, y, GDK_CURRENT_TIME);
    return reply_now(reply, ctx, "\"ok\":null");
  }
  std::string line = text_property(value, "line");
  wire::Message msg = wire::parse_line(line);
  // A line that cannot be parsed is answered at once with the parser's message, so the page's
  // promise fails instead of waiting.
  if (auto* bad = std::get_if<wire::Invalid>(&msg)) return reply_now(reply, ctx, wire::err_body(bad->message));
  auto* c = std::get_if<wire::Call>(&msg);
  if (!c) return reply_now(reply, ctx, wire::err_body("invalid bridge message"));
  CommandCall call;
  call.cmd = std::move(c->cmd);
  call.args = std::move(c->args);
  call.bytes = std::move(c->bytes);
  // The bridge writes an empty "bytes" into the line when it sends the buffer beside it. With no
  // such property the call keeps its empty payload; a property that is neither a buffer nor a
  // typed array is refused.
  if (call.bytes && call.bytes->empty()) {
    // Sent beside the line as a buffer, not as Base64 inside it.
    auto b = glib::adopt(jsc_value_object_get_property(value, "bytes"));
    if (b && !jsc_value_is_undefined(b.get())) {
      auto raw = buffer_bytes(b.get());
      if (!raw) return reply_now(reply, ctx, wire::err_body("bytes must be an ArrayBuffer"));
      call.bytes = std::move(raw);
    }
  }
  // Whatever the page wrote, it speaks as its own window.
  call.window = v.label;
  call.webview.reset();
  // From here the call owns the answer. Should no host be attached, the call is destroyed when
  // this method returns and PageReply's destructor answers with an error.
  call.reply = Reply(std::make_shared<PageReply>(*this, reply, ctx, has_true(value, "text")));
  call.app = host.app;
  if (host.invoke) host.invoke(std::move(call));
}

namespace {

// A finished answer of the call scheme, on the main thread.
void finish_call(WebKitURISchemeRequest* request, int status, std::string_view type, std::string body) {
  // The body moves to the heap because WebKit reads the stream after this function has returned;
  // the release function given to GBytes deletes it when the last reader is done.
  auto* data = new std::string(std::move(body));
  auto response = [&] {
    auto bytes = glib::Bytes::adopt(g_bytes_new_with_free_func(
        data->data(), data->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, data));
    auto stream = glib::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto size = static_cast<gint64>(g_bytes_get_size(bytes.get()));
    return glib::adopt(webkit_uri_scheme_response_new(stream.get(), size));
  }();
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  std::string content_type(type);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = asked ? soup_message_headers_get_one(asked, "Origin") : nullptr;
  // The pages and the call scheme are different origins, so fetch hands the answer to a page only
  // if this header admits its origin. The value depends on who asked, which is what Vary tells.
  std::string allowed = page_policy::allowed_origin(origin ? origin : "", base::build_kind::is_development());
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", allowed.c_str());
  soup_message_headers_append(headers, "Vary", "Origin");
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  // The response takes over the headers object, so it is not freed here.
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// A call by request body comes from the view's page only: its top frame
// shows a page of the program, and the request's origin is that page's (a
// child frame of another origin sends its own).
bool call_from_own_page(const Desktop::Impl& d, const View& v, WebKitURISchemeRequest* request) {
  // Both the address shown now and the request's Origin have to be the program's own. A request
  // without an Origin header is refused, as is one made before the view has an address.
  const char* uri = webkit_web_view_get_uri(v.web);
  if (!uri || !page_policy::is_own_page(uri, d.config.dev_server)) return false;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  return origin && page_policy::is_own_origin(origin, d.config.dev_server);
}

// The answer to a call made through the call scheme.
class CallReply final : public ReplyTarget {
 public:
  // Holds its own reference to the request, since the command may answer long after the scheme
  // handler has returned.
  CallReply(Desktop::Impl& d, WebKitURISchemeRequest* request)
      : d_(d), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  ~CallReply() override {
    if (!answered_) send("\"err\":\"the command ended without an answer\"");
  }
  void deliver(std::string body) override {
    answered_ = true;
    send(std::move(body));
  }

 private:
  void send(std::string body) {
    // Posts even on the main thread, so the request is finished only after on_call_request has
    // returned. Bytes go out raw with their own content type, which is how the page's script tells
    // them from a JSON answer.
    d_.post([request = request_, body = std::move(body)]() mutable {
      // The reference taken when the call came, dropped here on the main thread.
      auto own = glib::adopt(request);
      constexpr std::string_view kBytes = "\"bytes\":\"";
      if (body.starts_with(kBytes)) {
        auto raw = wire::base64_decode(std::string_view(body).substr(kBytes.size(), body.size() - kBytes.size() - 1));
        finish_call(request, 200, "application/octet-stream", raw ? std::move(*raw) : std::string());
      } else {
        finish_call(request, 200, "application/json", "{" + body + "}");
      }
    });
  }

  Desktop::Impl& d_;
  WebKitURISchemeRequest* request_;
  bool answered_ = false;
};

}  // namespace

void Desktop::Impl::on_call_request(WebKitURISchemeRequest* request) {
  // The view is found by its widget, never by anything the request says. A web view that create()
  // did not make is not in the map, so its request gets the 404 below.
  WebKitWebView* web = webkit_uri_scheme_request_get_web_view(request);
  View* v = nullptr;
  for (auto& [label, view] : views)
    if (view->web == web) v = view.get();
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string_view path = raw_path ? raw_path : "";
  constexpr std::string_view kCall = "/call/";
  if (!v || !method || std::string_view(method) != "POST" || !path.starts_with(kCall))
    return finish_call(request, 404, "text/plain", "not found");
  // Checked before the body is read, so a refused request costs no copying.
  if (!call_from_own_page(*this, *v, request)) return finish_call(request, 403, "text/plain", "forbidden");
  // The page's script wrote the name with encodeURIComponent, so it is decoded after the 6
  // characters of "/call/" are cut off. A name that does not decode, or is empty, counts as not
  // found.
  auto cmd = asset_protocol::percent_decode(path.substr(kCall.size()));
  if (!cmd || cmd->empty()) return finish_call(request, 404, "text/plain", "not found");
  release_watch::watch(request);
  // The body is read here, on the main thread: the stream is WebKit's, and
  // so are the buffers behind it. A page's call carries its arguments in
  // memory, so this does not wait on anything.
  std::string bytes;
  if (auto body = glib::adopt(webkit_uri_scheme_request_get_http_body(request))) {
    release_watch::watch(body.get());
    char buf[65536];
    for (;;) {
      gssize n = g_input_stream_read(body.get(), buf, sizeof buf, nullptr, nullptr);
      if (n <= 0) break;
      bytes.append(buf, static_cast<size_t>(n));
    }
  }
  CommandCall call;
  call.cmd = std::move(*cmd);
  call.bytes = std::move(bytes);
  call.window = v->label;
  // The reply goes into the call before the host sees it, so an answer reaches the request even if
  // the host drops the call at once.
  call.reply = Reply(std::make_shared<CallReply>(*this, request));
  call.app = host.app;
  if (host.invoke) host.invoke(std::move(call));
}

// Runs the script in the page, or holds it while the page's bridge has not started; scripts are
// neither merged nor reordered.
void Desktop::Impl::deliver_event(View& v, const std::string& script) {
  if (!v.ready) {
    // The bound is checked before adding, so held never exceeds 4096: the 4097th event pushes out
    // the first. The warning comes once per view, because its flag is not cleared again.
    if (v.held.size() >= kMaxHeldEvents) {
      v.held.pop_front();
      if (!v.warned_held) {
        v.warned_held = true;
        log::warn(kTarget, "window {} has not started its page; its oldest events are dropped", v.label);
      }
    }
    v.held.push_back(script);
    return;
  }
  webkit_web_view_evaluate_javascript(v.web, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

namespace {

// What a signal handler gets as its data. It names the view by label instead of pointing at it, so
// a signal that arrives after the view was removed finds nothing rather than freed memory. Each
// connection has its own copy, deleted with its closure.
struct SignalData {
  Desktop::Impl* d;
  std::string label;
};

View* view_of(gpointer data) {
  auto* s = static_cast<SignalData*>(data);
  return s->d->find(s->label);
}

// FALSE lets GTK go on with its own focus handling; on_focus_out returns it for the same reason.
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* s = static_cast<SignalData*>(data);
  s->d->windows->focus_from_system(&s->label);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* s = static_cast<SignalData*>(data);
  // When focus goes from one window to another, the new one's focus-in may be handled first.
  // Clearing only if the registry still has this window as focused keeps that newer focus from
  // being wiped out.
  if (auto st = s->d->windows->get(s->label); st && st->focused) s->d->windows->focus_from_system(nullptr);
  return FALSE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* s = static_cast<SignalData*>(data);
  // Set before the registry is told, so handlers it calls already find the window closed to new
  // child views.
  if (View* v = view_of(data)) v->closing = true;
  // The registry removes the row and tells its handlers; the real window
  // goes when that change is mirrored.
  std::string label = s->label;
  (void)s->d->windows->destroy(label);
  if (label == "main" && s->d->main_io) {
    log::info(kTarget, "the main window was closed; ending");
    s->d->main_io->stop();
  }
  // TRUE stops GTK from destroying the window by itself; the posted Destroy does that after taking
  // the view out of the map.
  return TRUE;
}

// A message is the page's when the view shows a page of the program and it
// carries the key only the bridge of its top frame holds.
bool from_own_top_frame(const Desktop::Impl& d, const View& v, JSCValue* value) {
  const char* uri = webkit_web_view_get_uri(v.web);
  if (!uri || !page_policy::is_own_page(uri, d.config.dev_server)) return false;
  // text_property gives an empty string for a missing key, so a view with an empty key would
  // accept messages that carry none; the emptiness test rules that out.
  return jsc_value_is_object(value) && !v.key.empty() && text_property(value, "key") == v.key;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* s = static_cast<SignalData*>(data);
  View* v = s->d->find(s->label);
  if (!v) return FALSE;
  // Has to come before on_page_message, which trusts its caller and would mark the view ready or
  // run a command. TRUE is returned for the refusal as well, since it has been answered.
  if (!from_own_top_frame(*s->d, *v, value)) {
    log::debug(kTarget, "a message to the bridge of window {} not from its own page was refused", v->label);
    reply_now(reply, jsc_value_get_context(value), wire::err_body("refused: not the program's own page"));
    return TRUE;
  }
  s->d->on_page_message(*v, value, reply);
  return TRUE;
}

// Only the program's own pages load in its views; a dropped file or link,
// or a page that tries to leave, stays where it is.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* s = static_cast<SignalData*>(data);
  // A request for a new window is turned down whatever its address; the program's windows come
  // from the registry.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Other decisions, such as those on responses, are left to WebKit's default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  std::string_view uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
  // The prefix ends in a slash, so an address whose host merely begins with the same text, such as
  // localhost.example, does not match.
  std::string own = s->d->config.dev_server ? std::string(kDevServerOrigin) + "/"
                                             : fmt::format("{}://localhost/", kPagesScheme);
  if (uri.starts_with(own) || uri == "about:blank") return FALSE;
  log::debug(kTarget, "window {} stays on its page: a navigation away was ignored", s->label);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_STARTED) return;
  // The new document has to start its own bridge first. Until its ready message, events and
  // evaluations wait instead of running in a page that is about to go.
  if (View* v = view_of(data)) v->ready = false;
}

// The pages draw their own menus, in the interface's language; the
// engine's (navigation, reload, the inspector) would open wherever a page
// draws none.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
  return TRUE;
}

void on_web_process_terminated(WebKitWebView* web, WebKitWebProcessTerminationReason reason, gpointer data) {
  View* v = view_of(data);
  // A process the program itself ended through the API is no crash and is not brought back.
  if (!v || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  v->ready = false;
  auto now = std::chrono::steady_clock::now();
  // Counts reloads over the last minute. Ends at 0, 10 and 20 seconds are each reloaded; a fourth
  // at 30 finds three entries and is not. At 65 seconds the first would have dropped out, and the
  // page would be reloaded.
  std::erase_if(v->reloads, [&](auto t) { return now - t > std::chrono::minutes(1); });
  if (static_cast<int>(v->reloads.size()) >= kMaxReloadsPerMinute) {
    log::error(kTarget, "the page of window {} keeps ending; it is not reloaded again", v->label);
    return;
  }
  v->reloads.push_back(now);
  log::warn(kTarget, "the page process of window {} ended ({}); reloading",
            v->label, reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash");
  webkit_web_view_reload(web);
}

// The addresses of local files another program drags over a view go to
// its page (which WebKit would show none of); a drag from the program's own
// views carries nothing, so a page never gets paths it named itself.
void on_drag_data_received(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                           gpointer user) {
  GdkAtom target = gtk_selection_data_get_target(data);
  auto name = glib::Chars::adopt(gdk_atom_name(target));
  const bool uri_list = name && std::string_view(name.get()) == "text/uri-list";
  // A drag offers its data in several formats, and the signal comes for each one asked for; only
  // the address list is of use here.
  if (!uri_list) return;
  View* v = view_of(user);
  if (!v || !v->ready) return;
  json::Array files;
  // A drag from the program's own widgets still sends an empty list. That replaces whatever an
  // earlier drag left in the page, so old addresses are not attached to this drop.
  if (!gtk_drag_get_source_widget(context)) {
    auto uris = glib::Strv::adopt(gtk_selection_data_get_uris(data));
    for (gchar** u = uris.get(); u && *u; ++u)
      if (glib::Chars::adopt(g_filename_from_uri(*u, nullptr, nullptr))) files.emplace_back(std::string(*u));
  }
  std::string script = fmt::format("window.__LUMENARCH_DESKTOP_DROP__&&window.__LUMENARCH_DESKTOP_DROP__({});",
                                   json::to_string(json::Value(std::move(files))));
  webkit_web_view_evaluate_javascript(v->web, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void free_signal_data(gpointer data, GClosure*) { delete static_cast<SignalData*>(data); }

// GTK always sees the window as resizable; a fixed size is made by setting minimum and maximum to
// the same value. The hints therefore have to follow each change of a fixed window's size.
void apply_size_hints(View& v, LogicalSize size) {
  GdkGeometry geo{};
  int mask = 0;
  if (!v.config.resizable) {
    geo.min_width = geo.max_width = static_cast<int>(size.width);
    geo.min_height = geo.max_height = static_cast<int>(size.height);
    mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else {
    if (v.config.min_inner_size) {
      geo.min_width = static_cast<int>(v.config.min_inner_size->width);
      geo.min_height = static_cast<int>(v.config.min_inner_size->height);
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (v.config.max_inner_size) {
      geo.max_width = static_cast<int>(v.config.max_inner_size->width);
      geo.max_height = static_cast<int>(v.config.max_inner_size->height);
      mask |= GDK_HINT_MAX_SIZE;
    }
  }
  // The mask names the fields that count, so a limit left unset is not read as zero. With no
  // limits at all the geometry is null, which lifts hints set earlier.
  gtk_window_set_geometry_hints(GTK_WINDOW(v.window), nullptr, mask ? &geo : nullptr, static_cast<GdkWindowHints>(mask));
}

}  // namespace

// Builds the view from the inside out: bridge script and message handler, settings, web view, then
// the window around it. The bridge must be registered before the load starts, or the first page
// would come up without it.
void Desktop::Impl::create(const WindowState& state) {
  const WindowConfig& c = state.config;
  auto v = std::make_unique<View>();
  v->label = c.label;
  v->config = c;
  v->size = state.size;
  v->content = webkit_user_content_manager_new();
  std::string script(kBridgeScript);
  // The replacement brings its own quotes, so the script's placeholders stand bare. The lengths 7
  // and 5 are those of the placeholder texts and must change with them.
  script.replace(script.find("@LABEL@"), 7, js_string(c.label));
  v->key = new_bridge_key();
  script.replace(script.find("@KEY@"), 5, js_string(v->key));
  // Injected at document start, so the bridge exists before the page's own scripts run. Top frame
  // only, because the script contains the key that tells this frame from child frames.
  auto user = glib::UserScript::adopt(webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                             nullptr));
  webkit_user_content_manager_add_script(v->content, user.get());
  user.reset();
  // The name has to match both messageHandlers.lumenarch in the script and the detail after "::"
  // in the signal below; otherwise messages reach no handler.
  webkit_user_content_manager_register_script_message_handler_with_reply(v->content, kHandler, nullptr);
  g_signal_connect_data(v->content, "script-message-with-reply-received::lumenarch", G_CALLBACK(on_script_message),
                        new SignalData{this, c.label}, free_signal_data, GConnectFlags(0));

  auto settings = glib::adopt(webkit_settings_new());
  webkit_settings_set_enable_javascript(settings.get(), c.javascript);
  webkit_settings_set_enable_developer_extras(settings.get(), base::build_kind::is_development());
  webkit_settings_set_javascript_can_access_clipboard(settings.get(), TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
  if (!gpu_compositing_usable())
    webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (base::build_kind::test_run()) webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);
  // The context and the content manager can be given to a web view only while it is constructed,
  // hence the property form.
  v->web = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                        v->content, "settings", settings.get(), nullptr));
  g_object_unref(v->content);  // the view holds it
  g_signal_connect_data(v->web, "decide-policy", G_CALLBACK(on_decide_policy), new SignalData{this, c.label},
                        free_signal_data, GConnectFlags(0));
  g_signal_connect_data(v->web, "load-changed", G_CALLBACK(on_load_changed), new SignalData{this, c.label},
                        free_signal_data, GConnectFlags(0));
  g_signal_connect_data(v->web, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                        new SignalData{this, c.label}, free_signal_data, GConnectFlags(0));
  g_signal_connect(v->web, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect_data(v->web, "drag-data-received", G_CALLBACK(on_drag_data_received),
                        new SignalData{this, c.label}, free_signal_data, GConnectFlags(0));
  if (c.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(v->web, &clear);
  }

  v->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(v->window);
  gtk_window_set_title(w, c.title.c_str());
  gtk_window_set_default_size(w, static_cast<int>(state.size.width), static_cast<int>(state.size.height));
  gtk_window_set_resizable(w, TRUE);  // fixed sizes are geometry hints: exact under every window manager
  gtk_window_set_decorated(w, c.decorations);
  gtk_window_set_keep_above(w, c.always_on_top);
  gtk_window_set_keep_below(w, c.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(w, c.skip_taskbar);
  gtk_window_set_skip_pager_hint(w, c.skip_taskbar);
  gtk_window_set_accept_focus(w, c.focusable);
  gtk_window_set_focus_on_map(w, c.focus);
  gtk_window_set_deletable(w, c.closable);
  if (c.visible_on_all_workspaces) gtk_window_stick(w);
  v->overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(v->overlay), GTK_WIDGET(v->web));
  gtk_container_add(GTK_CONTAINER(v->window), v->overlay);
  apply_size_hints(*v, state.size);
  // A position needs both coordinates: with x alone the window is centred if the config asks for
  // that, and otherwise placed by the window manager.
  if (c.x && c.y) gtk_window_move(w, static_cast<int>(*c.x), static_cast<int>(*c.y));
  else if (c.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  if (c.maximized) gtk_window_maximize(w);
  if (c.fullscreen) gtk_window_fullscreen(w);
  g_signal_connect_data(v->window, "focus-in-event", G_CALLBACK(on_focus_in), new SignalData{this, c.label},
                        free_signal_data, GConnectFlags(0));
  g_signal_connect_data(v->window, "focus-out-event", G_CALLBACK(on_focus_out), new SignalData{this, c.label},
                        free_signal_data, GConnectFlags(0));
  g_signal_connect_data(v->window, "delete-event", G_CALLBACK(on_delete), new SignalData{this, c.label},
                        free_signal_data, GConnectFlags(0));
  gtk_widget_show(GTK_WIDGET(v->web));
  gtk_widget_show(v->overlay);
  // Realized even if it starts hidden, so it has its GdkWindow from the beginning; grab_keyboard
  // gives up on a window without one.
  gtk_widget_realize(v->window);
  std::string url = page_url(config, c.page);
  webkit_web_view_load_uri(v->web, url.c_str());
  if (state.visible) gtk_widget_show(v->window);
  log::debug(kTarget, "window {} opened on {}", c.label, url);
  // From here the signal handlers, which look the view up by label, can find it; until then they
  // find none and do nothing.
  views[c.label] = std::move(v);
}

void Desktop::Impl::apply(WindowOp op, const WindowState& state) {
  const std::string& label = state.config.label;
  if (op == WindowOp::Create) return create(state);
  View* v = find(label);
  // The change was posted earlier, so the view may be missing by now; the change is then dropped
  // without an error.
  if (!v) return;
  GtkWindow* w = GTK_WINDOW(v->window);
  switch (op) {
    case WindowOp::Create: break;
    case WindowOp::Show:
      gtk_widget_show(v->window);
      if (state.config.focus) gtk_window_present(w);
      break;
    case WindowOp::Hide: gtk_widget_hide(v->window); break;
    case WindowOp::Focus: desktop_present(w); break;
    case WindowOp::Move:
      gtk_window_move(w, static_cast<int>(state.position.x), static_cast<int>(state.position.y));
      break;
    case WindowOp::Resize:
      v->size = state.size;
      // The hints come before the resize: a fixed window of 800 by 600 still has that as its
      // maximum, and a resize to 900 by 700 would be held to it.
      apply_size_hints(*v, state.size);
      // GTK requires sizes above zero, and the cast cuts fractions off: a width of 0.5 becomes 0
      // and is raised to 1.
      gtk_window_resize(w, std::max(1, static_cast<int>(state.size.width)), std::max(1, static_cast<int>(state.size.height)));
      break;
    case WindowOp::Minimize: gtk_window_iconify(w); break;
    case WindowOp::Destroy: {
      // The view leaves the map before its widget is destroyed, so signals sent during the
      // destruction find no view. The extracted node keeps the View itself alive until the end of
      // this case.
      auto node = views.extract(views.find(label));
      gtk_widget_destroy(node.mapped()->window);
      break;
    }
  }
}

namespace {
// Guards the hand-over of the child webviews, which start() puts here and take_desktop_webviews()
// moves out. A second take gets null.
std::mutex g_children_mutex;
std::unique_ptr<Webviews> g_children;  // until the platform takes them
}  // namespace
void Desktop::Impl::begin_move(const std::string& label) {
  View* v = find(label);
  if (!v) return;
  GdkDisplay* display = gtk_widget_get_display(v->window);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0, y = 0;
  // Read when the posted function runs, not when the move was asked for, so the drag starts from
  // where the pointer is now.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Without a window manager that moves windows GTK follows the pointer itself.
  gtk_window_begin_move_drag(GTK_WINDOW(v->window), 1, x, y, gtk_get_current_event_time());
}

void Desktop::Impl::grab_keyboard(const std::string& label, bool on) {
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  // An earlier grab is ended first, whether this call grabs or lets go. A repeated grab so starts
  // its 60 seconds anew: taken at 0 and again at 40, it ends at 100. It also means that a failed
  // second grab leaves none.
  if (keyboard_release) {
    g_source_remove(keyboard_release);
    keyboard_release = 0;
    gdk_seat_ungrab(seat);
  }
  if (!on) return;
  View* v = find(label);
  GdkWindow* window = v ? gtk_widget_get_window(v->window) : nullptr;
  if (!window) return;
  // The window keeps its own events; the keys of the whole keyboard come to
  // it, those other programs grabbed for themselves among them.
  const GdkGrabStatus grabbed =
      gdk_seat_grab(seat, window, GDK_SEAT_CAPABILITY_KEYBOARD, TRUE, nullptr, nullptr, nullptr, nullptr);
  if (grabbed != GDK_GRAB_SUCCESS) {
    log::warn(kTarget, "the keyboard could not be grabbed for {}: status {}", label, static_cast<int>(grabbed));
    return;
  }
  // A page that never lets go must not keep the keyboard from the desktop.
  keyboard_release = g_timeout_add_seconds(
      60,
      [](gpointer self) -> gboolean {
        auto* d = static_cast<Impl*>(self);
        // Cleared here because returning G_SOURCE_REMOVE ends the timer; a later grab or the
        // destructor would otherwise remove a source that no longer exists.
        d->keyboard_release = 0;
        gdk_seat_ungrab(gdk_display_get_default_seat(gdk_display_get_default()));
        return G_SOURCE_REMOVE;
      },
      this);
}

Desktop::Desktop(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Desktop::~Desktop() = default;

Result<std::unique_ptr<Desktop>> Desktop::start(DesktopConfig config) {
  // Relies on desktop_display_reachable() having opened the display; called without that, start()
  // fails here before anything is built.
  if (!gdk_display_get_default()) return fail(AppError::other("the desktop form needs a display"));
  bool gpu = gpu_compositing_usable();
  // Set before the web context is made, as WebKit's processes take over the environment when they
  // start. The last argument 0 leaves a value already set by the user alone.
  if (!gpu) {
    // Without a GPU path WebKit's own buffer sharing draws nothing here.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  }
  log::info(kTarget, "pages composited {}", gpu ? "by the GPU" : "in software (no GPU path on this display)");
  release_watch::start();
  // On the heap from the start: the schemes and callbacks registered below keep its address and
  // that of its host, which stay the same when the pointer moves into the Desktop. attach() later
  // fills that host in place.
  auto impl = std::make_unique<Impl>();
  impl->config = std::move(config);
  // The pages' storage (the windows' state among it) is kept with the rest
  // of what the program keeps.
  impl->context = desktop_web_context(impl->config.data_dir);
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_desktop_schemes(impl->context, impl->config, &impl->host);
  std::string call_scheme(kCallScheme);
  // Marked secure so that a page in a secure context may fetch from it, and CORS-enabled because
  // the pages live under another origin; the headers set in finish_call then decide who may read
  // the answer.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, call_scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, call_scheme.c_str());
  webkit_web_context_register_uri_scheme(
      impl->context, call_scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer d) { static_cast<Impl*>(d)->on_call_request(request); },
      impl.get(), nullptr);
  DesktopChildren children = make_desktop_webviews(*impl);
  impl->child_view = std::move(children.find);
  {
    std::lock_guard lock(g_children_mutex);
    g_children = std::move(children.webviews);
  }
  return std::unique_ptr<Desktop>(new Desktop(std::move(impl)));
}

// The caller owns the registry; a plain pointer stays behind for the signal handlers. A second
// call would point them at the newer registry.
std::unique_ptr<Windows> Desktop::make_windows() {
  auto w = std::make_unique<DesktopWindows>(*impl_);
  impl_->windows = w.get();
  return w;
}

std::unique_ptr<Webviews> take_desktop_webviews() {
  std::lock_guard lock(g_children_mutex);
  return std::move(g_children);
}

void desktop_post(Desktop::Impl& d, std::move_only_function<void()> fn) { d.post(std::move(fn)); }
bool desktop_on_main_thread(const Desktop::Impl& d) { return std::this_thread::get_id() == d.main_thread; }
// Null for an unknown window and for one being closed, so no child view is laid over widgets about
// to go.
GtkOverlay* desktop_window_overlay(Desktop::Impl& d, std::string_view window) {
  View* v = d.find(window);
  return v && !v->closing ? GTK_OVERLAY(v->overlay) : nullptr;
}

WebKitWebContext* desktop_web_context(const std::filesystem::path& data_dir) {
  const std::string data = data_dir.string();
  const std::string cache = (data_dir / "cache").string();
  // The context holds the manager.
  auto manager = glib::adopt(webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                             "base-cache-directory", cache.c_str(), nullptr));
  return WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(), nullptr));
}

bool desktop_gpu_compositing(Desktop::Impl&) { return gpu_compositing_usable(); }

void Desktop::attach(DesktopHost host) { impl_->host = std::move(host); }

// Blocks until the loop ends. The host has to be attached before, as its display_lost handler is
// looked at only here. The loop pointer is cleared afterwards, so a later close does not stop a
// loop that is no longer running.
void Desktop::run(boost::asio::io_context& main_io) {
  impl_->main_io = &main_io;
  if (impl_->host.display_lost) watch_display_loss(impl_->host.display_lost);
  run_glib_with(main_io);
  impl_->main_io = nullptr;
}

// May be called from other threads: the script is built here and the views are touched only in the
// posted function. The payload is pasted in as it stands and must be valid JSON; ("saved", [1])
// calls the page's function with "saved" and [1]. The leading && skips a page that lacks that
// function.
void Desktop::emit(std::string_view event, std::string_view payload_json, std::optional<std::string_view> window) {
  std::string script = fmt::format("window.__LUMENARCH_DELIVER__&&window.__LUMENARCH_DELIVER__({},{});",
                                   js_string(event), payload_json);
  std::optional<std::string> target;
  if (window) target.emplace(*window);
  impl_->post([d = impl_.get(), script = std::move(script), target = std::move(target)] {
    // An event for a label without a view is dropped silently. Without a target it goes to the
    // windows in the map; child webviews are not among them.
    if (target) {
      if (View* v = d->find(*target)) d->deliver_event(*v, script);
      return;
    }
    for (auto& [label, v] : d->views) d->deliver_event(*v, script);
  });
}

std::uint64_t Desktop::stray_releases() { return release_watch::strays(); }

void Desktop::evaluate(CommandCall&& call) {
  const json::Value* window = call.args.is_object() ? call.args.find("window") : nullptr;
  const json::Value* script = call.args.is_object() ? call.args.find("script") : nullptr;
  if (!window || !window->is_string() || !script || !script->is_string())
    return call.reply.err("evaluate needs a window and a script");
  // Reply can only be moved, while the posted function, the deferred run and WebKit's callback
  // each need it, so they share it.
  auto reply = std::make_shared<Reply>(std::move(call.reply));
  impl_->post([d = impl_.get(), label = window->as_string(), body = script->as_string(), reply] {
    // A child webview's page is evaluated as it is: it has no bridge to wait for.
    WebKitWebView* child = d->find(label) || !d->child_view ? nullptr : d->child_view(label);
    // At most one of the two is set: the child is looked up only when no window has the label. A
    // run that has to wait is thus one for a window, and the plain child pointer is used at once
    // or not at all.
    View* v = d->find(label);
    if (!v && !child) return reply->err("window not found: " + label);
    // Looks the window up again because it may wait in on_ready for a while, and a pointer kept
    // from before could be stale. The script is run as the body of an async function, so "return
    // document.title" yields the title and a returned promise is awaited.
    auto run = [d, label, body, reply, child] {
      View* v = d->find(label);
      WebKitWebView* web = v ? v->web : child;
      if (!web) return reply->err("window not found: " + label);
      // WebKit's callback takes a plain pointer, so a share of the reply goes on the heap; the
      // callback's unique_ptr takes it back and frees it on each path.
      auto* held = new std::shared_ptr<Reply>(reply);
      webkit_web_view_call_async_javascript_function(
          web, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Reply>> r(static_cast<std::shared_ptr<Reply>*>(data));
            glib::Error error;
            auto value = glib::adopt(
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
            if (!value) return (*r)->err(error ? error->message : "the script failed");
            // undefined has no JSON form. It is answered as null, like a value that cannot be
            // turned into JSON.
            auto text =
                glib::Chars::adopt(jsc_value_is_undefined(value.get()) ? nullptr : jsc_value_to_json(value.get(), 0));
            (*r)->ok_json(text ? text.get() : "null");
          },
          held);
    };
    // A page still loading is evaluated once its bridge has started.
    if (!v || v->ready) run();
    else v->on_ready.push_back(std::move(run));
  });
}

}  // namespace lumenarch::shell
