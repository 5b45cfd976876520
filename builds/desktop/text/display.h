// Text formatting: padding by code points, double-quoted quoting, upper-casing, terminal safety.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Code points in a UTF-8 text; each byte that starts no well-formed sequence counts as one.
std::size_t countCodePoints(std::string_view text);

// The text followed by spaces until it spans `width` code points; a longer text comes back whole.
std::string padRight(std::string_view text, std::size_t width);

// The same, appended to `out`.
void appendPadded(std::string& out, std::string_view text, std::size_t width);

// The spaces that take a text of `codePoints` code points to `width`: none when it is as long.
void appendPadding(std::string& out, std::size_t codePoints, std::size_t width);

// The text inside double quotes, with a backslash before " and \, printable characters copied,
// \a \b \t \n \v \f \r for those controls, \xHH for other controls, DEL and each invalid byte,
// and \uHHHH or \UHHHHHHHH for every other character that does not print.
std::string doubleQuoted(std::string_view text);

// Simple Unicode upper-case mapping, one code point for one; each invalid byte becomes U+FFFD.
std::string upperCased(std::string_view text);

// The text with every C0 control, DEL, C1 control, bidirectional embedding, override or isolate
// control (U+202A-U+202E, U+2066-U+2069) and line or paragraph separator (U+2028, U+2029)
// replaced by one U+FFFD, so that text from the network can neither move the cursor, send escape
// sequences to the user's terminal, nor make a row display reordered or broken. The input is
// well-formed UTF-8.
std::string withoutControls(std::string_view text);

// The same, appended to `out`, without a text of its own; returns the code points appended.
std::size_t appendWithoutControls(std::string& out, std::string_view text);
