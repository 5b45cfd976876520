/*
 * Decodes a directory document with three libraries that parse the whole text into a tree before
 * it is walked. Each entry point takes count and servers from the top-level object; for servers it
 * clears the list, fills a Server per element through copyServer and appends it. copyServerField
 * calls back with a member or an optional view, and the type of that target selects the copyValue
 * overload. A null field leaves its target as it was. False means that the text, a type or an
 * append was refused, and out may then be partly filled.
 */
#include "peer_decoders.h"

#include <limits>
#include <string>

#include <rapidjson/document.h>
#include <simdjson.h>
#include <nlohmann/json.hpp>

namespace bench {
namespace {

// ---------------------------------------------------------------------------------------------
// RapidJSON

std::string_view nameOf(const rapidjson::Value& name) {
    return {name.GetString(), name.GetStringLength()};
}

// The view points into the document's own storage, so the text must be copied before the document
// goes; copyServerField does so as soon as this returns.
bool copyValue(const rapidjson::Value& value, std::optional<std::string_view>& target) {
    if (value.IsNull()) return true;
    if (!value.IsString()) return false;
    target = std::string_view(value.GetString(), value.GetStringLength());
    return true;
}

bool copyValue(const rapidjson::Value& value, std::int64_t& target) {
    if (value.IsNull()) return true;
    // Fractions and integers beyond 64 signed bits are refused, not rounded: 1.0 is stored as a
    // double and fails here.
    if (!value.IsInt64()) return false;
    target = value.GetInt64();
    return true;
}

bool copyValue(const rapidjson::Value& value, bool& target) {
    if (value.IsNull()) return true;
    if (!value.IsBool()) return false;
    target = value.GetBool();
    return true;
}

bool copyServer(const rapidjson::Value& object, json::Records<Server>& records, Server& server) {
    for (const auto& member : object.GetObject()) {
        const std::string_view key = nameOf(member.name);
        const rapidjson::Value& value = member.value;
        const auto copy = [&value](auto& target) { return copyValue(value, target); };
        // A key outside the field table yields true, so it does not stop the walk.
        if (!copyServerField(key, records, server, copy)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// nlohmann/json

using Json = nlohmann::json;

bool copyValue(const Json& value, std::optional<std::string_view>& target) {
    if (value.is_null()) return true;
    if (!value.is_string()) return false;
    // get_ref refers to the string inside the tree, so the view stays valid after this call; a
    // string returned by value would be a temporary.
    target = std::string_view(value.get_ref<const std::string&>());
    return true;
}

bool copyValue(const Json& value, std::int64_t& target) {
    if (value.is_null()) return true;
    // The parser stores non-negative integers as unsigned and negative ones as signed, so both
    // need reading. 9223372036854775808 is one above the signed maximum and is refused, where a
    // bare cast would turn it negative.
    if (value.is_number_unsigned()) {
        const auto magnitude = value.get<std::uint64_t>();
        if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return false;
        target = static_cast<std::int64_t>(magnitude);
        return true;
    }
    if (!value.is_number_integer()) return false;
    target = value.get<std::int64_t>();
    return true;
}

bool copyValue(const Json& value, bool& target) {
    if (value.is_null()) return true;
    if (!value.is_boolean()) return false;
    target = value.get<bool>();
    return true;
}

bool copyServer(const Json& object, json::Records<Server>& records, Server& server) {
    for (const auto& item : object.items()) {
        const Json& value = item.value();
        const auto copy = [&value](auto& target) { return copyValue(value, target); };
        if (!copyServerField(item.key(), records, server, copy)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// simdjson DOM

namespace dom = simdjson::dom;

bool copyValue(dom::element value, std::optional<std::string_view>& target) {
    if (value.is_null()) return true;
    std::string_view text;
    // get() returns an error code with zero for success, so a true condition means that the value
    // is not a string.
    if (value.get_string().get(text)) return false;
    target = text;
    return true;
}

bool copyValue(dom::element value, std::int64_t& target) {
    if (value.is_null()) return true;
    return !value.get_int64().get(target);
}

bool copyValue(dom::element value, bool& target) {
    if (value.is_null()) return true;
    return !value.get_bool().get(target);
}

bool copyServer(dom::object object, json::Records<Server>& records, Server& server) {
    for (const dom::key_value_pair field : object) {
        const std::string_view key = field.key;
        const dom::element value = field.value;
        const auto copy = [&value](auto& target) { return copyValue(value, target); };
        if (!copyServerField(key, records, server, copy)) return false;
    }
    return true;
}

}  // namespace

bool decodeWithRapidJson(std::string_view body, ServerResponse& out) {
    rapidjson::Document document;
    document.Parse(body.data(), body.size());
    if (document.HasParseError()) return false;
    // A null document counts as read and leaves out unchanged.
    if (document.IsNull()) return true;
    if (!document.IsObject()) return false;
    for (const auto& member : document.GetObject()) {
        const std::string_view key = nameOf(member.name);
        const rapidjson::Value& value = member.value;
        if (key == "count") {
            if (!copyValue(value, out.Count)) return false;
        } else if (key == "servers") {
            json::Records<Server>& servers = recordsOf(out.Servers);
            // Clearing before the null test lets a null empty the list and makes a repeated
            // servers key replace the earlier list instead of adding to it.
            servers.clear();
            if (value.IsNull()) continue;
            if (!value.IsArray()) return false;
            for (const rapidjson::Value& element : value.GetArray()) {
                Server server;
                // A null element skips the copying but is still appended, as a default Server, so
                // the list keeps one record per element.
                if (!element.IsNull() &&
                    (!element.IsObject() || !copyServer(element, servers, server)))
                    return false;
                if (!servers.append(server)) return false;
            }
        }
    }
    return true;
}

bool decodeWithNlohmann(std::string_view body, ServerResponse& out) {
    // The last argument turns exceptions off, so bad text comes back as a discarded value.
    const Json document = Json::parse(body.begin(), body.end(), nullptr, false);
    if (document.is_discarded()) return false;
    if (document.is_null()) return true;
    if (!document.is_object()) return false;
    // The default object type keeps one entry per key in sorted order, so a repeated key is
    // already reduced to one before this walk; the RapidJSON walk meets every occurrence.
    for (const auto& [key, value] : document.items()) {
        if (key == "count") {
            if (!copyValue(value, out.Count)) return false;
        } else if (key == "servers") {
            json::Records<Server>& servers = recordsOf(out.Servers);
            servers.clear();
            if (value.is_null()) continue;
            if (!value.is_array()) return false;
            for (const Json& element : value) {
                Server server;
                if (!element.is_null() &&
                    (!element.is_object() || !copyServer(element, servers, server)))
                    return false;
                if (!servers.append(server)) return false;
            }
        }
    }
    return true;
}

struct SimdjsonDomDecoder::State {
    simdjson::padded_string Padded;
    dom::parser Parser;
};

// Buffers for the whole text are allocated up front. If that fails, state_ becomes null and
// decode() reports failure. The limit of 10000 just admits deepDocument(9999), which nests 9999 +
// 1 levels.
SimdjsonDomDecoder::SimdjsonDomDecoder(std::string_view body)
    : state_(std::make_unique<State>(State{simdjson::padded_string(body), dom::parser{}})) {
    // The default depth limit is 1024; the client's is 10000 with the top level as the first.
    if (state_->Parser.allocate(state_->Padded.size(), 10000)) state_.reset();
}

// The destructor must stand where State is complete, since unique_ptr deletes it.
SimdjsonDomDecoder::~SimdjsonDomDecoder() = default;

bool SimdjsonDomDecoder::decode(ServerResponse& out) {
    if (!state_) return false;
    dom::element document;
    // Parsing again overwrites the tree and texts of the previous run, so nothing may keep views
    // into them; copyServerField has copied the texts into the records by then.
    if (state_->Parser.parse(state_->Padded).get(document)) return false;
    if (document.is_null()) return true;
    dom::object top;
    if (document.get_object().get(top)) return false;
    for (const dom::key_value_pair field : top) {
        if (field.key == "count") {
            if (!copyValue(field.value, out.Count)) return false;
        } else if (field.key == "servers") {
            json::Records<Server>& servers = recordsOf(out.Servers);
            servers.clear();
            if (field.value.is_null()) continue;
            dom::array array;
            if (field.value.get_array().get(array)) return false;
            for (const dom::element element : array) {
                Server server;
                if (!element.is_null()) {
                    dom::object object;
                    if (element.get_object().get(object) || !copyServer(object, servers, server))
                        return false;
                }
                if (!servers.append(server)) return false;
            }
        }
    }
    return true;
}

std::string simdjsonDomKernel() {
    return {simdjson::get_active_implementation()->name()};
}

}  // namespace bench
