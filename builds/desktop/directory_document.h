// The gateway directory document: the record of one gateway, the list the directory's gateways
// are kept in, the field table that reads them, and the decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "text/json_reader.h"

// One gateway, as the list keeps it: 40 bytes, each text a place in the storage of the list it
// belongs to, read through that list (ServerList::text). Texts are kept that way because on a
// large directory the records are most of the memory a listing touches.
struct Server {
    json::Text ID;
    json::Text Country;
    json::Text City;
    json::Text Flag;
    json::Text Host;
    json::Text Endpoint;
    std::int64_t BasePingMs = 0;
    bool SupportsTor = false;
    json::Text Status;
};
static_assert(sizeof(Server) == 40, "a gateway takes 40 bytes of the records' budget");

// The keys of a gateway and the fields they fill, in the order the directory lists them: the one
// place that names them.
inline constexpr auto kServerFields =
    json::layout<Server>(json::field("id", &Server::ID, json::kText),
                         json::field("country", &Server::Country, json::kRecurringText),
                         json::field("city", &Server::City, json::kRecurringText),
                         json::field("flag", &Server::Flag, json::kRecurringText),
                         json::field("host", &Server::Host, json::kText),
                         json::field("endpoint", &Server::Endpoint, json::kText),
                         json::field("basePingMs", &Server::BasePingMs, json::kInteger),
                         json::field("supportsTor", &Server::SupportsTor, json::kBoolean),
                         json::field("status", &Server::Status, json::kRecurringText));

// The gateways of a directory, in order. They and their texts are kept in one block that takes
// at most the budget the list is given; references to them and views of their texts last as long
// as the list does.
class ServerList {
  public:
    explicit ServerList(std::size_t budget) : servers_(budget) {}

    class Iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Server;
        using difference_type = std::ptrdiff_t;
        using reference = const Server&;
        using pointer = const Server*;

        Iterator() = default;
        Iterator(const ServerList* list, std::size_t index) : list_(list), index_(index) {}
        const Server& operator*() const { return (*list_)[index_]; }
        const Server* operator->() const { return &(*list_)[index_]; }
        Iterator& operator++() {
            ++index_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++index_;
            return before;
        }
        bool operator==(const Iterator& other) const { return index_ == other.index_; }

      private:
        const ServerList* list_ = nullptr;
        std::size_t index_ = 0;
    };

    std::size_t size() const { return servers_.size(); }
    bool empty() const { return servers_.empty(); }
    const Server& operator[](std::size_t index) const { return servers_[index]; }
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, size()}; }

    // A text of one of the list's gateways.
    std::string_view text(json::Text text) const { return servers_.text(text); }

    // The records themselves, for the decoder's field table.
    friend json::Records<Server>& recordsOf(ServerList& list) { return list.servers_; }

  private:
    json::Records<Server> servers_;
};

struct ServerResponse {
    std::int64_t Count = 0;
    ServerList Servers;
};

// Reads a body that arrives in pieces: `first`, then what `rest` gives; nothing when it is not one
// well-formed document of the right shape, or when its gateways and their texts would take more
// than `budget` bytes. The records hold no view of the body, so the source may let go of what the
// reader is done with.
std::optional<ServerResponse> decodeServerResponse(std::string_view first, json::Source& rest,
                                                   std::size_t budget);

// A decode result the listing can print: it decoded and holds at least one server.
bool isUsable(const std::optional<ServerResponse>& decoded);
