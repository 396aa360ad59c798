#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "presence/orvalo/http_client.hpp"

namespace presence {

// A failed operation's answer: the sentence the user reads.
inline std::unexpected<std::string> fail(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

// What one service call answers when it does not succeed.
struct ServiceSentences {
    std::string_view unreachable; // no response at all
    std::string_view invalid;     // a response that could not be read or decoded
    // The service's refusal reasons (its "error" member) and their sentences.
    std::span<const std::pair<std::string_view, std::string_view>> reasons;
    std::string_view refused; // any other refusal
};

// Sends `request` and decodes the whole body with `decode`. The decoded answer when the status is
// 2xx and the answer's "ok" is true; otherwise the sentence that says why not.
template <typename Answer>
std::expected<Answer, std::string>
call_service(HttpClient& client, const HttpRequest& request,
             std::expected<Answer, std::string> (*decode)(std::string_view),
             const ServiceSentences& sentences) {
    auto sent = client.send(request);
    if (!sent) {
        return fail(sent.error().kind == HttpFailure::NoResponse ? sentences.unreachable
                                                                 : sentences.invalid);
    }
    auto answer = decode(sent->body);
    if (!answer) {
        return fail(sentences.invalid);
    }
    if (sent->status >= 200 && sent->status <= 299 && answer->ok) {
        return std::move(*answer);
    }
    const std::string reason = answer->error.value_or("");
    for (const auto& [code, sentence] : sentences.reasons) {
        if (reason == code) {
            return fail(sentence);
        }
    }
    return fail(sentences.refused);
}

} // namespace presence
