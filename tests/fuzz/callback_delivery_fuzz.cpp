// The sign-in callback handler fed an arbitrary delivery text (normally a JSON array of URLs).
// The callbacks it finds are compared with a reference reading of the delivery rules; then the
// handler runs three times: with a task runner that accepts and drops every task, with one that
// runs each task at once while no sign-in is pending, and the same with a pending sign-in. A run
// task completes without any network traffic, so every outcome event can be checked.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/callback_url.hpp"
#include "engine/oauth_callback.hpp"
#include "engine/ports.hpp"
#include "fuzz_support.hpp"
#include "presence/controller.hpp"
#include "reference_records.hpp"

namespace {

// The handler and the reference both accept only the scheme "discord-" followed by this id, and
// the shared controller is configured with it too.
constexpr std::string_view client_id = "1318274926140616754";

// One code and state pair read from a callback URL; state stays empty when the query has none.
struct Callback {
    std::string code;
    std::string state;
};

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
// Gives 0 to 15 for a hex digit and -1 otherwise, so callers test for < 0; 'b' gives 11.
int hex(char c) {
    if (is_digit(c)) {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// RFC 3986 characters, well-formed escapes, one fragment at most, a scheme.
std::optional<std::string> reference_scheme(std::string_view url) {
    // A scheme needs at least one character before the colon and must start with a letter; ":x"
    // and "1a:x" are both rejected.
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0])) {
        return std::nullopt;
    }
    std::string scheme;
    for (const char c : url.substr(0, colon)) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
            return std::nullopt;
        }
        // Lowercased, so "DISCORD-…" compares equal to the wanted scheme.
        scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    int fragments = 0;
    for (std::size_t i = colon + 1; i < url.size(); ++i) {
        const char c = url[i];
        if (c == '%') {
            // Both digits must lie before the end: "%a" as the last two characters puts i + 2 at
            // url.size() and is rejected.
            if (i + 2 >= url.size() || hex(url[i + 1]) < 0 || hex(url[i + 2]) < 0) {
                return std::nullopt;
            }
            continue;
        }
        if (c == '#') {
            if (++fragments > 1) {
                return std::nullopt;
            }
            continue;
        }
        // Anything outside these characters, such as a space or any byte above 0x7F, rejects the
        // URL, and with it the whole delivery.
        if (!is_alpha(c) && !is_digit(c) &&
            std::string_view("-._~:/?[]@!$&'()*+,;=").find(c) == std::string_view::npos) {
            return std::nullopt;
        }
    }
    return scheme;
}

// '+' becomes a space and a valid escape becomes its byte, while a '%' without two hex digits
// stays literal: "a%41+b%4" decodes to "aA b%4".
std::string form_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
                   hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::optional<Callback> reference_callback(std::string_view url) {
    // The fragment is cut first, so a '?' or '&' after the '#' never counts as part of the query.
    const std::string_view before_fragment = url.substr(0, url.find('#'));
    const std::size_t question = before_fragment.find('?');
    const std::string_view query = question == std::string_view::npos
                                       ? std::string_view{}
                                       : before_fragment.substr(question + 1);
    std::optional<std::string> code;
    std::string state;
    std::size_t start = 0;
    // Pairs are split at '&'. Allowing start == size gives a trailing '&' one last empty pair,
    // which the !pair.empty() tests skip. A later pair overrides an earlier one ("code=a&code=b"
    // gives "b"), and "code" with no '=' gives an empty code.
    while (start <= query.size() && !query.empty()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view pair = query.substr(start, end - start);
        const std::size_t eq = pair.find('=');
        const std::string name = form_decode(pair.substr(0, eq));
        const std::string value =
            eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        if (!pair.empty() && name == "code") {
            code = value;
        } else if (!pair.empty() && name == "state") {
            state = value;
        }
        start = end + 1;
    }
    // A URL with a state but no code yields no callback.
    if (!code) {
        return std::nullopt;
    }
    return Callback{*code, state};
}

// What the reference expects from one delivery.
struct ReferenceDelivery {
    bool decisive = true; // false where the program may be stricter (square brackets)
    std::vector<Callback> callbacks;
};

// Nullopt: the whole delivery is ignored.
std::optional<ReferenceDelivery> reference_delivery(std::string_view payload) {
    // Read by the same rules as every document from outside.
    const auto document = fuzz::reference::parse(payload);
    // Text that is not JSON, or not an array, is ignored as a whole; the handler must then find no
    // callbacks.
    if (!document || !document->is_array()) {
        return std::nullopt;
    }
    const auto& urls = *document;
    ReferenceDelivery delivery;
    std::vector<std::string> texts;
    for (const auto& entry : urls) {
        // Only the first four entries are examined. A non-string among them rejects the delivery,
        // but one in fifth place or later does not.
        if (texts.size() == 4) {
            break; // a delivery's later URLs are not looked at
        }
        if (!entry.is_string()) {
            return std::nullopt;
        }
        texts.push_back(entry.get<std::string>());
    }
    const std::string wanted = "discord-" + std::string(client_id);
    for (const std::string& url : texts) {
        // Skipped before any check, so an over-long malformed URL does not reject the delivery.
        if (url.size() > 8192) {
            continue; // too long to be looked at, whatever it holds
        }
        const auto scheme = reference_scheme(url);
        // One malformed URL rejects the delivery, even when others beside it hold good callbacks.
        if (!scheme) {
            return std::nullopt;
        }
        if (url.find_first_of("[]") != std::string::npos) {
            delivery.decisive = false;
        }
        // Well-formed URLs of other schemes are passed over without rejecting anything.
        if (*scheme != wanted) {
            continue;
        }
        if (auto callback = reference_callback(url)) {
            delivery.callbacks.push_back(std::move(*callback));
        }
    }
    return delivery;
}

// Collects every outcome payload in order; any event other than the sign-in result fails the fuzz
// check.
class Events final : public orvalo::EventEmitter {
public:
    bool emit(std::string_view event, std::string payload_json) override {
        FUZZ_CHECK(event == "discord-oauth-result");
        payloads.push_back(std::move(payload_json));
        return true;
    }
    std::vector<std::string> payloads;
};

// Counts the tasks handed to it and always reports them accepted; with run false they are dropped
// unrun, with run true each runs at once, inside spawn.
class Tasks final : public orvalo::TaskRunner {
public:
    explicit Tasks(bool run) : run_(run) {}
    bool spawn(std::function<void()> task) override {
        ++spawned;
        if (run_) {
            task();
        }
        return true;
    }
    int spawned = 0;

private:
    bool run_;
};

// The controller is built on the first call and shared by every later input, so a pending sign-in
// left by one run would carry into the next.
std::shared_ptr<presence::PresenceController> shared_controller() {
    static const auto controller = [] {
        presence::ControllerConfig config;
        config.base_url = "https://127.0.0.1:9";
        config.discord_web_origin = "https://127.0.0.1:9";
        config.discord_client_id = std::string(client_id);
        return presence::PresenceController::create(config);
    }();
    return controller;
}

// nlohmann::json sorts object keys, so the text reads {"error":…,"ok":false} and can be compared
// byte for byte with what the handler emits.
std::string failure_payload(std::string_view sentence) {
    return nlohmann::json{{"error", std::string(sentence)}, {"ok", false}}.dump();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view payload(reinterpret_cast<const char*>(data), size);

    const auto found = orvalo::parse_callback_delivery(payload, client_id);
    const auto expected = reference_delivery(payload);
    // Where the reference ignores the delivery, the handler may still report a problem but must
    // complete nothing.
    if (!expected) {
        FUZZ_CHECK(found.callbacks.empty());
    }
    // With square brackets the program may find fewer callbacks, so neither the counts nor the
    // pairs are compared.
    if (expected && expected->decisive) {
        FUZZ_CHECK(found.callbacks.size() == expected->callbacks.size());
        for (std::size_t i = 0; i < found.callbacks.size(); ++i) {
            FUZZ_CHECK(found.callbacks[i].code == expected->callbacks[i].code);
            FUZZ_CHECK(found.callbacks[i].state == expected->callbacks[i].state);
        }
    }
    // A reason is given only where nothing is completed.
    FUZZ_CHECK(found.callbacks.empty() || !found.problem);
    const std::size_t callbacks = found.callbacks.size();
    const std::size_t problems = found.problem ? 1 : 0;

    const auto controller = shared_controller();
    // Mode 0 drops every task, mode 1 runs each with no sign-in pending, and mode 2 starts a
    // sign-in just before handling.
    for (const int mode : {0, 1, 2}) {
        auto events = std::make_shared<Events>();
        auto tasks = std::make_shared<Tasks>(mode != 0);
        if (mode == 2) {
            controller->start_discord_oauth();
        }
        orvalo::OAuthCallbackHandler handler(events, controller, tasks, std::string(client_id));
        handler.handle(payload);
        // One task per callback found, in every mode, even when the tasks are dropped.
        FUZZ_CHECK(static_cast<std::size_t>(tasks->spawned) == callbacks);
        // The problem event comes before any completion event.
        if (problems == 1) {
            FUZZ_CHECK(!events->payloads.empty());
            FUZZ_CHECK(
                events->payloads[0] == failure_payload("Discord sign-in was cancelled.") ||
                events->payloads[0] ==
                    failure_payload("The sign-in answer from the browser could not be read."));
        }
        // With no task run, the problem event is the only one.
        if (mode == 0) {
            FUZZ_CHECK(events->payloads.size() == problems);
            continue;
        }
        FUZZ_CHECK(events->payloads.size() == callbacks + problems);
        // The events after the problem are the completions, in the order of their callbacks.
        for (std::size_t i = problems; i < events->payloads.size(); ++i) {
            // A pending sign-in is used up by the first completion, whose random state no
            // callback can carry.
            const bool first_with_pending = mode == 2 && i == 0;
            FUZZ_CHECK(events->payloads[i] ==
                       failure_payload(first_with_pending
                                           ? "Discord sign-in state did not match. Try again."
                                           : "No Discord sign-in was in progress."));
        }
        // When a callback ran, it already used up the pending sign-in; otherwise an empty
        // completion uses it up, and its result is discarded.
        if (mode == 2 && callbacks == 0) {
            // Nothing used the pending sign-in; clear it for the next input.
            (void)controller->complete_discord_oauth("", "");
        }
    }
    return 0;
}
