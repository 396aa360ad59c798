#pragma once

#include <string>

#include "shell/shell.hpp"

namespace orvalo {

// The window's hooks with the desktop's media player around them: from the window's setup on,
// the player is on the session bus; the page's "media_player_state" reports are answered here,
// and the player's Play, Pause and Stop go to the page as the event "media-control".
shell::ShellHooks with_media_player(shell::ShellHooks hooks, std::string app_id);

} // namespace orvalo
