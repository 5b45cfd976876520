// Terminal output: every call is one unbuffered write, visible before whatever follows it.
#pragma once

#include <string_view>

// Writes the whole text to standard output. A descriptor that is full waits until it can take
// more, even when it was left non-blocking; a failed write is dropped; a write into a closed pipe
// ends the process through the broken-pipe signal, which the program leaves at its default.
void writeOut(std::string_view text);

// The same for standard error, which carries only the usage text, option errors and notices.
void writeErr(std::string_view text);
