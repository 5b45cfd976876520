// The same document read by general JSON libraries into the client's own records, as a user
// of each library would write it: parse, then take the known fields by exact key with their
// types checked, copying each text from the library's tree into the list's storage, and append
// the record to the list. They apply only the plain JSON rules, not the client's (no
// case folding of keys, no replacement of bad UTF-8, no depth limit of 10000, no reading over a
// first "servers").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "directory_document.h"

namespace bench {

// RapidJSON's DOM (default flags), then a walk over its members.
bool decodeWithRapidJson(std::string_view body, ServerResponse& out);

// nlohmann/json's DOM, then a walk over its items.
bool decodeWithNlohmann(std::string_view body, ServerResponse& out);

// simdjson needs padding after the text, so its decoders keep a padded copy of one document
// (made once, outside what is measured) and one parser for all runs, as its users do.
//
// The On-Demand API is compiled into the caller, for the instruction set the caller is compiled
// for: its source file is built for this machine (VANTOREL_BENCH_SIMDJSON_ARCH, "native" by
// default), since for the baseline x86-64 target it would fall back to its scalar kernel.
class SimdjsonOnDemandDecoder {
  public:
    explicit SimdjsonOnDemandDecoder(std::string_view body);
    ~SimdjsonOnDemandDecoder();
    SimdjsonOnDemandDecoder(const SimdjsonOnDemandDecoder&) = delete;
    SimdjsonOnDemandDecoder& operator=(const SimdjsonOnDemandDecoder&) = delete;

    bool decode(ServerResponse& out);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The DOM API picks its kernel at run time (AVX-512, AVX2 or SSE4.2), then the walk copies.
class SimdjsonDomDecoder {
  public:
    explicit SimdjsonDomDecoder(std::string_view body);
    ~SimdjsonDomDecoder();
    SimdjsonDomDecoder(const SimdjsonDomDecoder&) = delete;
    SimdjsonDomDecoder& operator=(const SimdjsonDomDecoder&) = delete;

    bool decode(ServerResponse& out);

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// The kernels simdjson uses here: the one On-Demand was compiled for, the one DOM picked.
std::string simdjsonOnDemandKernel();
std::string simdjsonDomKernel();

// Hands the member of `server` that `key` names (exactly, as a library user would compare it,
// by the keys of the client's field table) to copy(member) and returns its verdict; a key the
// records do not know is passed over. A text is handed over as a view, left empty for a null, and
// copied into `records`. `Key` is anything that compares with a std::string_view: each library
// has its own key type.
template <class Key, class Copy>
bool copyServerField(const Key& key, json::Records<Server>& records, Server& server, Copy copy) {
    const auto into = [&](auto& member) {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(member)>, json::Text>) {
            std::optional<std::string_view> text;
            return copy(text) && (!text || records.assign(member, *text));
        } else {
            return copy(member);
        }
    };
    return std::apply(
        [&](const auto&... field) {
            bool ok = true;
            (void)((key == field.Key && (ok = into(server.*field.Target), true)) || ...);
            return ok;
        },
        kServerFields.Entries);
}

}  // namespace bench
