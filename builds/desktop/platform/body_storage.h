// Where a response body lives: one reservation of address space made up front, written once
// from its start and never moved, so that a view of what arrived stays valid as more arrives.
// Pages cost memory only once written, and those the reader is done with are given back.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

class BodyStorage {
  public:
    BodyStorage() = default;  // holds nothing and takes nothing
    BodyStorage(BodyStorage&& other) noexcept;
    BodyStorage& operator=(BodyStorage&& other) noexcept;
    BodyStorage(const BodyStorage&) = delete;
    BodyStorage& operator=(const BodyStorage&) = delete;
    ~BodyStorage();

    // Room for `capacity` bytes; false when the address space cannot be had.
    bool reserve(std::size_t capacity);

    // Makes the pages just ahead of what is written ready in one go, rather than by a page fault
    // each as they are first written, and gives the space after what is written, where the next
    // bytes go.
    std::span<char> makeRoom();
    // The first `count` bytes of makeRoom() now hold body bytes.
    void wrote(std::size_t count) { size_ += count; }

    // Everything written, from the start: bytes before the last release() may read as zeros.
    std::string_view written() const { return {base_, size_}; }

    // The bytes before `upTo` (a position in written()) will not be read again: the whole pages
    // among them (huge pages, where the storage has them) are given back to the system.
    void release(const char* upTo);

  private:
    char* base_ = nullptr;
    std::size_t mapped_ = 0;       // the reservation, in whole pages
    std::size_t capacity_ = 0;     // what may be written
    std::size_t size_ = 0;         // what is written
    std::size_t released_ = 0;     // the pages before this offset are given back
    std::size_t prepared_ = 0;     // the pages before this offset have memory already
    std::size_t releaseUnit_ = 0;  // pages are given back in multiples of this
};
