// The gateway directory document and its two records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>

#include "text/json_reader.h"

// One gateway, as the rest of the program sees it. Its texts are views of the storage of the
// ServerResponse it comes from, and live as long as that does (and does not grow).
struct Server {
    std::string_view ID;
    std::string_view Country;
    std::string_view City;
    std::string_view Flag;
    std::string_view Host;
    std::string_view Endpoint;
    std::int64_t BasePingMs = 0;
    bool SupportsTor = false;
    std::string_view Status;

    bool operator==(const Server&) const = default;
};

// How a ServerList keeps one gateway: 40 bytes, each text a place in the list's storage.
struct StoredServer {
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

// The gateways of a directory, in order, each seen as a Server. They and their texts are kept in
// one block that takes at most the budget the list is given.
class ServerList {
  public:
    explicit ServerList(std::size_t budget) : servers_(budget) {}

    class Iterator {
      public:
        // Each step makes a view; there is no Server in the list to refer to.
        using iterator_category = std::input_iterator_tag;
        using iterator_concept = std::forward_iterator_tag;
        using value_type = Server;
        using difference_type = std::ptrdiff_t;
        using reference = Server;
        using pointer = void;

        Iterator() = default;
        Iterator(const ServerList* list, std::size_t index) : list_(list), index_(index) {}
        Server operator*() const { return (*list_)[index_]; }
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
    Server operator[](std::size_t index) const;
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, size()}; }

    // Copies a gateway in at the end; false once the budget is spent.
    bool append(const Server& server);
    void clear() { servers_.clear(); }

    // Bytes the gateways and their texts take.
    std::size_t bytesUsed() const { return servers_.bytesUsed(); }

    bool operator==(const ServerList& other) const;

    // The records themselves, for the decoder's field table.
    friend json::Records<StoredServer>& recordsOf(ServerList& list) { return list.servers_; }

  private:
    json::Records<StoredServer> servers_;
};

struct ServerResponse {
    std::int64_t Count = 0;
    ServerList Servers;

    bool operator==(const ServerResponse&) const = default;
};

// Reads the whole body; nothing when it is not one well-formed document of the right shape, or
// when its gateways and their texts would take more than `budget` bytes.
std::optional<ServerResponse> decodeServerResponse(std::string_view body, std::size_t budget);

// The same for a body that arrives in pieces: `first`, then what `rest` gives. The records hold
// no view of the body, so the source may let go of what the reader is done with.
std::optional<ServerResponse> decodeServerResponse(std::string_view first, json::Source& rest,
                                                   std::size_t budget);

// A decode result the listing can print: it decoded and holds at least one server.
bool isUsable(const std::optional<ServerResponse>& decoded);
