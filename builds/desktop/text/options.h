// A small command-line option parser: options declared in a table, one or two leading dashes.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class OptionKind { Text, Switch };

struct OptionDeclaration {
    std::string_view Name;
    OptionKind Kind;
    std::string_view Default;  // a text option's default; ignored for switches (off)
    std::string_view Help;
};

struct OptionValue {
    std::string Text;  // for text options
    bool On = false;   // for switches
};

enum class ParseStatus { Parsed, HelpRequested, Failed };

struct ParsedOptions {
    ParseStatus Status = ParseStatus::Parsed;
    std::vector<OptionValue> Values;  // one per option, in the table's order
    std::string Error;                // the one error line, without its newline, when Failed
};

// Parses the arguments that follow the program name. Parsing stops at the first argument that does
// not begin with a dash, at a lone "-", or just after "--"; the first help request or error ends
// it.
ParsedOptions parseOptions(std::span<const OptionDeclaration> table,
                           std::span<const std::string_view> args);

// The usage text: a "Usage of" line, then each option in alphabetical order with its help text
// and, for a text option with a non-empty default, that default quoted.
std::string usageText(std::string_view programName, std::span<const OptionDeclaration> table);
