/*
 * Connects page script to native commands, and native events back to the page. A script injected
 * at document start posts each invoke as a message to a handler that can reply. on_message either
 * records a listen notice in the PageRegistry or passes the message's JSON to the BridgeCall with
 * a ScriptReplySink. Any thread may resolve or reject that sink, because it moves to the main
 * thread before touching WebKit. Events go the other way through PageEventEmitter, which moves
 * each to the main thread, where PageRegistry runs a delivery call in every registered view or
 * keeps the latest payload of that name until a page listens.
 */
#include "shell/bridge.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/glib_handle.hpp"
#include "support/strict_json.hpp"

namespace orvalo::shell {
namespace {

// invoke wraps command and args into one message. An undefined result becomes null, and any
// failure, thrown or from the channel, reaches the page as a plain sentence. listen posts {listen:
// name} only for a name's first handler in this document, matching the exact shape listened_event
// accepts. The object is frozen and defined on window as non-writable, so page code cannot replace
// it. A throwing handler is rethrown in a timer so the remaining handlers still run.
constexpr std::string_view script = R"JS((() => {
  'use strict';
  const channel = window.webkit.messageHandlers.orvalo;
  const listeners = new Map();
  // Native code rejects with an Error whose message is the sentence; the page gets the sentence.
  const sentenceOf = (error) =>
    error !== null && typeof error === 'object' && typeof error.message === 'string'
      ? error.message : String(error);
  const bridge = {
    invoke(command, args) {
      try {
        const message = { command: String(command), args: args === undefined ? {} : args };
        return channel.postMessage(message).then(
          (value) => (value === undefined ? null : value),
          (error) => { throw sentenceOf(error); });
      } catch (error) {
        return Promise.reject(sentenceOf(error));
      }
    },
    listen(event, handler) {
      if (typeof handler !== 'function') return;
      const name = String(event);
      if (!listeners.has(name)) {
        listeners.set(name, []);
        // Native code holds back what was sent before anyone listened, until it hears this.
        channel.postMessage({ listen: name }).catch(() => {});
      }
      listeners.get(name).push(handler);
    },
  };
  Object.defineProperty(bridge, '__deliver', {
    value(event, payloadText) {
      const payload = JSON.parse(payloadText);
      for (const handler of listeners.get(event) ?? []) {
        try { handler(payload); } catch (error) { setTimeout(() => { throw error; }); }
      }
    },
  });
  Object.freeze(bridge);
  Object.defineProperty(window, '__ORVALO_BRIDGE__', { value: bridge, enumerable: false });
})();
)JS";

// Runs `work` on the main thread (at once when already there), then frees it.
template <typename Work> void on_main_thread(Work work) {
    // The work is moved to the heap because it may run later, after this call has returned. The
    // destroy notify frees it once it has run, or when the source is dropped without running.
    auto* heap = new Work(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<Work*>(data))();
            // Runs only once; removing the source is what triggers the destroy notify that deletes
            // the work.
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<Work*>(data); });
}

// WebKit's reply handle and the script context the answer is built in; both are used and
// released on the main thread only.
struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;

    // Each handle is released once and then nulled, so a second call, or a call on an emptied
    // copy, does nothing.
    void release() {
        if (reply != nullptr) {
            webkit_script_message_reply_unref(reply);
            reply = nullptr;
        }
        if (context != nullptr) {
            g_object_unref(context);
            context = nullptr;
        }
    }
};

class ScriptReplySink final : public ReplySink {
public:
    // Takes its own references to the reply and context so they outlive the signal handler that
    // received them; release gives them back on the main thread.
    ScriptReplySink(WebKitScriptMessageReply* reply, JSCContext* context)
        : pending_{webkit_script_message_reply_ref(reply),
                   static_cast<JSCContext*>(g_object_ref(context))} {}
    ScriptReplySink(const ScriptReplySink&) = delete;
    ScriptReplySink& operator=(const ScriptReplySink&) = delete;

    // A sink dropped without an answer still gives back its references on the main thread. After
    // resolve or reject, pending_ is already empty, so nothing is posted here.
    ~ScriptReplySink() override {
        if (pending_.reply != nullptr) {
            on_main_thread(
                [pending = std::exchange(pending_, {})]() mutable { pending.release(); });
        }
    }

    void resolve(std::string json_text) override {
        // std::exchange empties pending_ at once, so only the first of resolve, reject or the
        // destructor carries the handles; a later one posts work that finds a null reply.
        on_main_thread(
            [pending = std::exchange(pending_, {}), json = std::move(json_text)]() mutable {
                if (pending.reply == nullptr) {
                    return;
                }
                // The text is parsed in the page's own context. Text it cannot parse goes back to
                // the page as an error sentence instead of a value.
                JSCValue* value = jsc_value_new_from_json(pending.context, json.c_str());
                if (value != nullptr) {
                    webkit_script_message_reply_return_value(pending.reply, value);
                    g_object_unref(value);
                } else {
                    webkit_script_message_reply_return_error_message(
                        pending.reply, "The command returned an unreadable result.");
                }
                pending.release();
            });
    }

    void reject(std::string sentence) override {
        on_main_thread(
            [pending = std::exchange(pending_, {}), sentence = std::move(sentence)]() mutable {
                if (pending.reply == nullptr) {
                    return;
                }
                webkit_script_message_reply_return_error_message(pending.reply, sentence.c_str());
                pending.release();
            });
    }

private:
    PendingReply pending_;
};

// Owned by the signal connection and deleted by its destroy notify, so the call and registry live
// exactly as long as the connection.
struct HandlerData {
    BridgeCall call;
    std::shared_ptr<PageRegistry> pages;
};

// The bridge script's own message {"listen": name}; anything else is a command call.
std::optional<std::string> listened_event(std::string_view message_json) {
    // A parse failure becomes a null json, which fails the object test, so unreadable text counts
    // as a command call. Example: {"listen":"status"} yields status, while
    // {"listen":"status","x":1} has two members and is treated as a command.
    const auto parsed = strict_json::parse(message_json);
    const nlohmann::json message = parsed ? *parsed : nlohmann::json();
    if (!message.is_object() || message.size() != 1 || !message.contains("listen") ||
        !message["listen"].is_string()) {
        return std::nullopt;
    }
    return message["listen"].get<std::string>();
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer user_data) {
    const auto* data = static_cast<const HandlerData*>(user_data);
    // The sink is made before the message is inspected, so both paths answer through it; shared
    // ownership lets a command keep it past this handler.
    auto sink = std::make_shared<ScriptReplySink>(reply, jsc_value_get_context(value));
    GCharPtr json(jsc_value_to_json(value, 0));
    // When the value has no JSON form, the literal text undefined is passed on, so the command
    // sees text that is not JSON rather than a null pointer.
    const std::string_view message = json ? std::string_view(json.get()) : "undefined";
    if (auto event = listened_event(message)) {
        // The listen notice is answered with null, then the registry sends any payload it kept for
        // that name.
        sink->resolve("null");
        data->pages->listening(*event);
        // TRUE tells WebKit the reply is taken care of, now or later through the sink.
        return TRUE;
    }
    data->call(message, sink);
    return TRUE;
}

} // namespace

std::string_view bridge_script() {
    return script;
}

namespace {
// Renders text as a JSON string literal with quotes and backslashes escaped. Invalid UTF-8 is
// replaced rather than raising an exception, so odd bytes cannot make the dump fail.
std::string literal(std::string_view text) {
    return nlohmann::json(std::string(text))
        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
} // namespace

void install_bridge(WebKitUserContentManager* manager, BridgeCall call,
                    std::shared_ptr<PageRegistry> pages) {
    const std::string source(script);
    // Injected only into the top frame, at document start, so the bridge object exists before any
    // page script runs there.
    WebKitUserScript* user_script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, user_script);
    webkit_user_script_unref(user_script);

    // A null world name registers the handler in the default script world, where the injected
    // script runs.
    webkit_user_content_manager_register_script_message_handler_with_reply(
        manager, bridge_handler_name, nullptr);
    auto* data = new HandlerData{std::move(call), std::move(pages)};
    // The detail after :: limits the signal to messages posted to this handler's name.
    const std::string signal =
        std::string("script-message-with-reply-received::") + bridge_handler_name;
    g_signal_connect_data(
        manager, signal.c_str(), G_CALLBACK(on_message), data,
        [](gpointer user_data, GClosure*) { delete static_cast<HandlerData*>(user_data); },
        GConnectFlags{});
}

void PageRegistry::add(WebKitWebView* view) {
    views_.push_back(view);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer registry) {
                         // A committed load means a new document with no listeners yet. All listen
                         // marks are dropped, even though they are shared by every view, so later
                         // events are kept until a page listens again.
                         if (event == WEBKIT_LOAD_COMMITTED) {
                             static_cast<PageRegistry*>(registry)->listened_.clear();
                         }
                     }),
                     this);
    // The weak ref removes the view when it is finalized, so send never reaches a destroyed view.
    // Neither callback holds a reference to the registry, so it must outlive every added view.
    g_object_weak_ref(
        G_OBJECT(view),
        [](gpointer registry, GObject* gone) {
            static_cast<PageRegistry*>(registry)->remove(WEBKIT_WEB_VIEW(gone));
        },
        this);
}

void PageRegistry::remove(WebKitWebView* view) {
    views_.erase(std::remove(views_.begin(), views_.end(), view), views_.end());
}

void PageRegistry::deliver(const std::string& event, const std::string& payload_json) {
    if (listened_.contains(event)) {
        send(event, payload_json);
    } else {
        // Only the latest unheard payload of each name is kept; a second deliver before anyone
        // listens overwrites the first.
        kept_[event] = payload_json;
    }
}

void PageRegistry::listening(const std::string& event) {
    listened_.insert(event);
    // extract removes the kept payload, so it is sent once; a later listen for the same name sends
    // nothing.
    if (auto kept = kept_.extract(event)) {
        send(event, kept.mapped());
    }
}

void PageRegistry::send(const std::string& event, const std::string& payload_json) {
    // Both go into the script as JSON string literals, so nothing in them can escape the call.
    const std::string call = "window.__ORVALO_BRIDGE__ && window.__ORVALO_BRIDGE__.__deliver(" +
                             literal(event) + ", " + literal(payload_json) + ");";
    // Every registered view gets the same call, with no completion callback, so a failure inside a
    // page goes unreported.
    for (WebKitWebView* view : views_) {
        webkit_web_view_evaluate_javascript(view, call.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    }
}

PageEventEmitter::PageEventEmitter(std::shared_ptr<PageRegistry> pages)
    : pages_(std::move(pages)) {}

// Always reports success, though delivery happens later on the main thread and may only be kept.
// The copied shared_ptr keeps the registry alive until then.
bool PageEventEmitter::emit(std::string_view event, std::string payload_json) {
    on_main_thread([pages = pages_, event = std::string(event),
                    payload = std::move(payload_json)]() { pages->deliver(event, payload); });
    return true;
}

} // namespace orvalo::shell
