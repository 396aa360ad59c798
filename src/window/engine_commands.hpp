#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "bus/engine_interface.h"
#include "support/reply.hpp"

// The page's commands as calls of the engine process's methods, for the window.
namespace orvalo {

struct CallContext;
using EngineCallFinish = gboolean (*)(OrvaloBusEngine*, gchar**, GAsyncResult*, GError**);

struct RemoteCommand {
    std::string_view name;
    void (*run)(CallContext&);
    EngineCallFinish finish;
    std::string_view fallback; // answers a call that ended without a result
    bool answers_status;       // its record is the status
};

// One of the page's commands by its name, or null.
const RemoteCommand* find_remote_command(std::string_view name);

// Reads the command's arguments (refusing the call with the shell's argument error) and calls
// the engine's method without waiting. The reply is answered with the engine's record or its
// sentence; when the engine gives neither (it went away, the call timed out), with the command's
// fallback sentence. on_result, when given, sees the record first. On the main thread.
void forward_command(const RemoteCommand& command, OrvaloBusEngine* proxy,
                     const nlohmann::json& args, Reply reply,
                     std::function<void(const std::string&)> on_result);

} // namespace orvalo
