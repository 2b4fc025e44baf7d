// The bodies of the close coordination and of the standalone workspace
// windows in the form the command dispatch takes them: managed state (the
// close coordinator, the ports) is looked up here and refused with the
// shell's text for unregistered state when missing.
#pragma once

#include "platform/url_opener.hpp"
#include "shell_commands.hpp"

namespace orv {

// Every member set. New workspace windows get the workspace navigation rule
// for the native service port, handing outside addresses to `opener`.
CloseCommandHandlers close_command_handlers(UrlOpener opener);

}  // namespace orv
