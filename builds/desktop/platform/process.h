// The process's own state at start, and starting an external program by name, detached: not
// waited for, its output discarded.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Looks `name` up in a search path written like PATH. The first entry holding a non-directory file
// the user may execute ends the search; when that entry is relative (the empty entry included) the
// result is nothing, whatever later entries hold. A null or empty path finds nothing.
std::optional<std::string> findInSearchPath(std::string_view name, const char* searchPath);

// Starts the program found for `name` on PATH with one argument, standard input, output and error
// on the null device, the environment inherited. True when the child was started and ran the file.
bool startDetached(std::string_view name, std::string_view argument);

// Puts the process in the state its output relies on; call first thing in main. Any of the
// standard descriptors 0 to 2 that is closed is opened on the null device, so that no descriptor
// the program opens later (libcurl's sockets) takes its place and receives what is meant for the
// terminal. A write past a file-size limit fails instead of killing the process (SIGXFSZ is
// ignored); startDetached gives the child the default action back. False when a closed standard
// descriptor could not be filled.
bool settleStandardState();
