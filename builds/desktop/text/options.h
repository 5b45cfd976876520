// A small command-line option parser: options declared in a table, one or two leading dashes.
//
// Each row names its option and the field of the caller's record that receives its value, so one
// row is the whole declaration: the parser fills the record, and the usage text lists the rows.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class OptionKind { Text, Switch };

// The part of a row that does not depend on the record: what the syntax and the usage text need.
struct OptionDescription {
    std::string_view Name;
    OptionKind Kind;
    std::string_view Default;  // a text option's default; switches start off
    std::string_view Help;
};

template <class Values>
struct OptionDeclaration {
    OptionDescription Description;
    std::string Values::*Text = nullptr;  // a text option's field
    bool Values::*Switch = nullptr;       // a switch's field
};

template <class Values>
constexpr OptionDeclaration<Values> textOption(std::string_view name, std::string Values::*field,
                                               std::string_view defaultValue,
                                               std::string_view help) {
    return {{name, OptionKind::Text, defaultValue, help}, field, nullptr};
}

template <class Values>
constexpr OptionDeclaration<Values> switchOption(std::string_view name, bool Values::*field,
                                                 std::string_view help) {
    return {{name, OptionKind::Switch, "", help}, nullptr, field};
}

enum class ParseStatus { Parsed, HelpRequested, Failed };

// One value the arguments set: the row it belongs to and the text (or switch state) it takes.
struct OptionSetting {
    std::size_t Row;
    std::string_view Text;
    bool On = false;
};

struct ArgumentScan {
    ParseStatus Status = ParseStatus::Parsed;
    std::vector<OptionSetting> Settings;  // in argument order; a later one wins
    std::string Error;                    // the one error line, without its newline, when Failed
};

// Reads the arguments that follow the program name against the rows. Parsing stops at the first
// argument that does not begin with a dash, at a lone "-", or just after "--"; the first help
// request or error ends it.
ArgumentScan scanArguments(std::span<const OptionDescription> rows,
                           std::span<const std::string_view> args);

template <class Values>
struct ParsedOptions {
    ParseStatus Status = ParseStatus::Parsed;
    Values Options;     // every field at its row's default, then as the arguments set it
    std::string Error;  // when Failed
};

template <class Values, std::size_t N>
ParsedOptions<Values> parseOptions(const std::array<OptionDeclaration<Values>, N>& table,
                                   std::span<const std::string_view> args) {
    std::array<OptionDescription, N> descriptions;
    ParsedOptions<Values> parsed;
    for (std::size_t i = 0; i < N; ++i) {
        descriptions[i] = table[i].Description;
        if (table[i].Text != nullptr) parsed.Options.*table[i].Text = table[i].Description.Default;
        if (table[i].Switch != nullptr) parsed.Options.*table[i].Switch = false;
    }
    ArgumentScan scan = scanArguments(descriptions, args);
    parsed.Status = scan.Status;
    parsed.Error = std::move(scan.Error);
    for (const OptionSetting& setting : scan.Settings) {
        const OptionDeclaration<Values>& row = table[setting.Row];
        if (row.Text != nullptr) parsed.Options.*row.Text = std::string(setting.Text);
        if (row.Switch != nullptr) parsed.Options.*row.Switch = setting.On;
    }
    return parsed;
}

// The usage text: a "Usage of" line, then each option in alphabetical order with its help text
// and, for a text option with a non-empty default, that default quoted.
std::string usageText(std::string_view programName, std::span<const OptionDescription> rows);

template <class Values, std::size_t N>
std::string usageText(std::string_view programName,
                      const std::array<OptionDeclaration<Values>, N>& table) {
    std::array<OptionDescription, N> descriptions;
    for (std::size_t i = 0; i < N; ++i) descriptions[i] = table[i].Description;
    return usageText(programName, descriptions);
}
