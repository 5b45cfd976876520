/*
 * Turns command-line arguments into a list of settings, and option rows into usage text.
 * scanArguments walks the arguments once, matching each name to a row and recording that row's
 * index with a value. It writes to no caller record: parseOptions in the header applies the
 * settings in order after the scan. An error or help request ends the walk early, with the
 * settings gathered so far still in the result.
 */
#include "text/options.h"

#include <algorithm>
#include <array>

#include "text/display.h"

namespace {

// Matches the exact spellings listed, so "tRUE" or an empty text is refused. On refusal `on` keeps
// its old value.
bool parseSwitchValue(std::string_view text, bool& on) {
    static constexpr std::array<std::string_view, 6> kTrue = {"1",    "t",    "T",
                                                              "TRUE", "true", "True"};
    static constexpr std::array<std::string_view, 6> kFalse = {"0",     "f",     "F",
                                                               "FALSE", "false", "False"};
    if (std::ranges::find(kTrue, text) != kTrue.end()) return on = true, true;
    if (std::ranges::find(kFalse, text) != kFalse.end()) return on = false, true;
    return false;
}

ArgumentScan failed(ArgumentScan scan, std::string error) {
    scan.Status = ParseStatus::Failed;
    scan.Error = std::move(error);
    return scan;
}

}  // namespace

ArgumentScan scanArguments(std::span<const OptionDescription> rows,
                           std::span<const std::string_view> args) {
    ArgumentScan scan;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = 1;
        if (arg[1] == '-') {
            dashes = 2;
            if (arg.size() == 2) break;  // "--" ends the options and is consumed
        }
        std::string_view name = arg.substr(dashes);
        // The name has at least one character here, as "-" and "--" have already left the loop.
        // This refuses "---x" and "-=x".
        if (name[0] == '-' || name[0] == '=') {
            return failed(std::move(scan), "bad flag syntax: " + std::string(arg));
        }

        std::string_view value;
        // Tells "-name=", an explicit empty value, from "-name", which has none.
        bool hasValue = false;
        // Splits at the first equals sign, so "-a=b=c" gives name "a" and value "b=c".
        if (const std::size_t equals = name.find('='); equals != std::string_view::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
            hasValue = true;
        }

        const auto row = std::ranges::find(rows, name, &OptionDescription::Name);
        if (row == rows.end()) {
            // Reached only when no row matches, so a table may declare its own "h" or "help".
            if (name == "h" || name == "help") {
                scan.Status = ParseStatus::HelpRequested;
                return scan;
            }
            return failed(std::move(scan), "flag provided but not defined: -" + std::string(name));
        }
        // The index is also used on the caller's table, so both must keep the same order.
        OptionSetting setting{.Row = static_cast<std::size_t>(row - rows.begin()), .Text = {}};

        if (row->Kind == OptionKind::Switch) {
            setting.On = true;
            if (hasValue && !parseSwitchValue(value, setting.On)) {
                return failed(std::move(scan), "invalid boolean value " + doubleQuoted(value) +
                                                   " for -" + std::string(name) + ": parse error");
            }
            scan.Settings.push_back(setting);
            // A switch never takes the next argument: in "-v false", "false" ends the scan.
            continue;
        }
        if (!hasValue) {
            if (i + 1 == args.size()) {
                return failed(std::move(scan), "flag needs an argument: -" + std::string(name));
            }
            value = args[++i];  // taken even when it begins with a dash
        }
        // A view into the argument's characters, which must outlive the scan result.
        setting.Text = value;
        scan.Settings.push_back(setting);
    }
    return scan;
}

std::string usageText(std::string_view programName, std::span<const OptionDescription> rows) {
    std::vector<const OptionDescription*> sorted;
    for (const OptionDescription& option : rows) sorted.push_back(&option);
    // Sorts pointers by byte value, leaving the rows in place; "Z" comes before "a".
    std::ranges::sort(sorted, {}, &OptionDescription::Name);

    std::string out = "Usage of " + std::string(programName) + ":\n";
    for (const OptionDescription* option : sorted) {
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
