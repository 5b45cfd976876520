#include "text/options.h"

#include <algorithm>
#include <array>

#include "text/display.h"

namespace {

const OptionDeclaration* findDeclaration(std::span<const OptionDeclaration> table,
                                         std::string_view name) {
    const auto found = std::ranges::find(table, name, &OptionDeclaration::Name);
    return found == table.end() ? nullptr : &*found;
}

bool parseSwitchValue(std::string_view text, bool& on) {
    static constexpr std::array<std::string_view, 6> kTrue = {"1",    "t",    "T",
                                                              "TRUE", "true", "True"};
    static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                               "FALSE", "false", "False"};
    if (std::ranges::find(kTrue, text) != kTrue.end()) return on = true, true;
    if (std::ranges::find(kFalse, text) != kFalse.end()) return on = false, true;
    return false;
}

ParsedOptions failed(ParsedOptions result, std::string error) {
    result.Status = ParseStatus::Failed;
    result.Error = std::move(error);
    return result;
}

}  // namespace

ParsedOptions parseOptions(std::span<const OptionDeclaration> table,
                           std::span<const std::string_view> args) {
    ParsedOptions result;
    result.Values.reserve(table.size());
    for (const OptionDeclaration& option : table)
        result.Values.push_back({std::string(option.Default), false});

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) break;  // "--" ends the options and is consumed
        }
        std::string_view name = arg.substr(dashes);
        if (name[0] == '-' || name[0] == '=') {
            return failed(std::move(result), "bad flag syntax: " + std::string(arg));
        }

        std::string_view value;
        bool hasValue = false;
        if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
            hasValue = true;
        }

        const OptionDeclaration* option = findDeclaration(table, name);
        if (option == nullptr) {
            if (name == "h" || name == "help") {
                result.Status = ParseStatus::HelpRequested;
                return result;
            }
            return failed(std::move(result),
                          "flag provided but not defined: -" + std::string(name));
        }
        OptionValue& target = result.Values[static_cast<std::size_t>(option - table.data())];

        if (option->Kind == OptionKind::Switch) {
            if (!hasValue) {
                target.On = true;
            } else if (!parseSwitchValue(value, target.On)) {
                return failed(std::move(result), "invalid boolean value " + doubleQuoted(value) +
                                                     " for -" + std::string(name) +
                                                     ": parse error");
            }
            continue;
        }
        if (!hasValue) {
            if (i + 1 == args.size()) {
                return failed(std::move(result), "flag needs an argument: -" + std::string(name));
            }
            value = args[++i];  // taken even when it begins with a dash
        }
        target.Text = std::string(value);
    }
    return result;
}

std::string usageText(std::string_view programName, std::span<const OptionDeclaration> table) {
    std::vector<const OptionDeclaration*> sorted;
    for (const OptionDeclaration& option : table) sorted.push_back(&option);
    std::ranges::sort(sorted, {}, &OptionDeclaration::Name);

    std::string out = "Usage of " + std::string(programName) + ":\n";
    for (const OptionDeclaration* option : sorted) {
        const bool isText = option->Kind == OptionKind::Text;
        out += "  -";
        out += option->Name;
        if (isText) out += " string";
        out += "\n    \t";
        out += option->Help;
        if (isText && !option->Default.empty())
            out += " (default " + doubleQuoted(option->Default) + ")";
        out += '\n';
    }
    return out;
}
