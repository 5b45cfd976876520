// The gateway listing: the live directory as a table, or the built-in registry.
#pragma once

#include <string_view>

void fetchAndListServers(std::string_view apiBase);
