// simdjson's On-Demand API. Built for this machine's instruction set (see bench/CMakeLists.txt):
// the On-Demand kernel is chosen when this file is compiled, not at run time.
#include <string>
#include <utility>

#include <simdjson.h>

#include "peer_decoders.h"

namespace bench {
namespace {

namespace od = simdjson::ondemand;

// type() judges a value by its first character, so a misspelt word starting with n also arrives
// here; is_null then checks the whole word. An error and a false answer both count as failure.
bool consumeNull(od::value& value) {
    bool null = false;
    return !value.is_null().get(null) && null;
}

bool copyValue(od::value value, std::optional<std::string_view>& target) {
    od::json_type type;
    if (value.type().get(type)) return false;
    if (type == od::json_type::null) return consumeNull(value);
    std::string_view text;
    if (value.get_string().get(text)) return false;
    // The view lies in the parser's string buffer and lasts until the next document is started, so
    // copyServerField copies it at once.
    target = text;
    return true;
}

bool copyValue(od::value value, std::int64_t& target) {
    od::json_type type;
    if (value.type().get(type)) return false;
    if (type == od::json_type::null) return consumeNull(value);
    return !value.get_int64().get(target);
}

bool copyValue(od::value value, bool& target) {
    od::json_type type;
    if (value.type().get(type)) return false;
    if (type == od::json_type::null) return consumeNull(value);
    return !value.get_bool().get(target);
}

bool copyServer(od::object object, json::Records<Server>& records, Server& server) {
    for (auto entry : object) {
        od::field field;
        // Faults in the text can surface here, in mid-walk, because values are parsed as they are
        // reached.
        if (std::move(entry).get(field)) return false;
        // The raw key is compared byte for byte with its escapes undecoded, whereas decode()
        // unescapes the top-level keys.
        const od::raw_json_string key = field.key();
        od::value value = field.value();
        const auto copy = [&value](auto& target) { return copyValue(value, target); };
        if (!copyServerField(key, records, server, copy)) return false;
    }
    return true;
}

bool copyServers(od::value value, ServerList& list) {
    json::Records<Server>& servers = recordsOf(list);
    od::json_type type;
    if (value.type().get(type)) return false;
    // Clearing comes after the type is read and before the null test, so a null empties the list
    // and a repeated key starts it afresh.
    servers.clear();
    if (type == od::json_type::null) return consumeNull(value);
    od::array array;
    if (value.get_array().get(array)) return false;
    for (auto entry : array) {
        od::value element;
        // get() is declared for rvalues only, so the move is what selects it.
        if (std::move(entry).get(element)) return false;  // NOLINT(performance-move-const-arg)
        if (element.type().get(type)) return false;
        // A null element leaves this record at its defaults and is still appended.
        Server server;
        if (type == od::json_type::null) {
            if (!consumeNull(element)) return false;
        } else {
            od::object object;
            if (element.get_object().get(object) || !copyServer(object, servers, server))
                return false;
        }
        if (!servers.append(server)) return false;
    }
    return true;
}

}  // namespace

struct SimdjsonOnDemandDecoder::State {
    simdjson::padded_string Padded;
    od::parser Parser;
};

SimdjsonOnDemandDecoder::SimdjsonOnDemandDecoder(std::string_view body)
    : state_(std::make_unique<State>(State{simdjson::padded_string(body), od::parser{}})) {}

SimdjsonOnDemandDecoder::~SimdjsonOnDemandDecoder() = default;

bool SimdjsonOnDemandDecoder::decode(ServerResponse& out) {
    od::document document;
    // iterate() indexes the text without parsing its values, so a failure may come later, when
    // part of out is already filled.
    if (state_->Parser.iterate(state_->Padded).get(document)) return false;
    od::json_type type;
    if (document.type().get(type)) return false;
    if (type == od::json_type::null) {
        // consumeNull takes a value, and the document is of another type, so its null test is
        // written out here.
        bool null = false;
        return !document.is_null().get(null) && null;
    }
    od::object top;
    if (document.get_object().get(top)) return false;
    for (auto entry : top) {
        od::field field;
        if (std::move(entry).get(field)) return false;
        std::string_view key;
        if (field.unescaped_key().get(key)) return false;
        // Other keys are passed over by the loop, which skips their values without validating them
        // in full.
        if (key == "count") {
            if (!copyValue(field.value(), out.Count)) return false;
        } else if (key == "servers") {
            if (!copyServers(field.value(), out.Servers)) return false;
        }
    }
    return true;
}

// Two steps are needed: the # operator takes its argument unexpanded, so the outer macro expands
// SIMDJSON_BUILTIN_IMPLEMENTATION first. With one step the text would be that macro's own name.
#define VANTOREL_NAME_OF(x) #x
#define VANTOREL_KERNEL_NAME(x) VANTOREL_NAME_OF(x)
std::string simdjsonOnDemandKernel() {
    // The kernel this file was compiled for; the library's builtin_implementation() would name
    // the one the library itself was compiled for.
    return VANTOREL_KERNEL_NAME(SIMDJSON_BUILTIN_IMPLEMENTATION);
}

}  // namespace bench
