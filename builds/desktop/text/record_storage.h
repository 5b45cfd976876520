// Where the records of one array and their texts are kept: one block, texts growing from its
// start and fixed-size records from its end, every write checked against the room between them.
//
// The records are built for what they cost, since on a large directory the memory they touch is
// most of it: texts are unescaped straight into the block, written once, and a record holds each
// text as a 32-bit place in it; views are made on demand.
//
// The layout of a block, and what every operation keeps true (checked after each one in debug
// and fuzz builds):
//
//   [ table of recent texts | texts, each followed by its length | free | records, last first ]
//   0                  kRecentBytes                          textEnd_    recordsBegin()  capacity_
//
//   kRecentBytes <= textEnd_ <= recordsBegin() = capacity_ - count_ * recordSize_
//
// Texts are written only through a TextWriter, which writes no byte past
// recordsBegin() - kLengthRoom, so that the length after the text always fits in front of the
// records; records are written only through appendRecord, which takes room from the free part.
// Where there is not enough room either moves everything to the next, larger block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <type_traits>

#include "text/short_bytes.h"
#include "text/unicode.h"

namespace json {

// A text kept in the storage of the records it belongs to; the default is the empty text.
struct Text {
    std::uint32_t At = 0;  // where its length is written, right after its bytes; 0 when empty
};

class TextWriter;

// The block behind Records, untyped. It starts small, on the heap, so that a short document costs
// no more than it weighs; when that is full it moves to a larger one on the heap, then, where the
// system has huge pages, to one of them, and last to a block of the whole budget mapped from the
// system as address space. From then on nothing moves, and only the pages written are ever
// touched. Every failure to find room (the budget spent, no
// memory) is a false or null result, never an exception.
class Storage {
  public:
    // `budget` is what the records and their texts may take, all told; the owner of the records
    // chooses it. It is taken in whole 16-byte units, and a text's place is 32 bits, so a budget
    // past 4 GiB gets no further than that.
    Storage(std::size_t recordSize, std::size_t budget);
    // Moved, never copied: a directory is read once into its list, which is then only read.
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;
    Storage(Storage&& other) noexcept;
    Storage& operator=(Storage&& other) noexcept;
    ~Storage();

    // The two blocks from the heap a storage goes through before the mapped ones, the huge page
    // it takes next where the system has them (0 where it does not), and what the table of recent
    // texts takes at the front of each.
    static constexpr std::size_t kFirstBlockBytes = std::size_t{32} * 1024;
    static constexpr std::size_t kSecondBlockBytes = std::size_t{192} * 1024;
    static const std::size_t kHugePageBlockBytes;
    static constexpr std::size_t kRecentBytes = 4096;

    std::size_t count() const { return count_; }
    // The record at `index`, which must be below count().
    void* record(std::size_t index) const;
    // Room for one more record at the end, uninitialised; nullptr when the budget is spent or no
    // block can be had.
    void* appendRecord();
    void truncate(std::size_t count) {
        if (count < count_) count_ = count;
    }

    std::string_view text(Text text) const;
    // Copies `bytes` in as a text; false when the budget is spent.
    bool assign(Text& target, std::string_view bytes);

    // Takes the first block when there is none yet; false when none can be had. Texts can be
    // written only once there is one.
    bool ensureBlock();

    // Bytes written: texts, their lengths, the records and the table of recent texts.
    std::size_t bytesUsed() const { return textEnd_ + count_ * recordSize_; }

  private:
    friend class TextWriter;
    static constexpr std::size_t kLengthRoom = 5;  // a 32-bit length, seven bits a byte

    std::size_t recordsBegin() const { return capacity_ - count_ * recordSize_; }
    // Where the bytes of the text being written may go up to: the length must fit after them.
    // Never before textEnd_: where the free part is shorter than a length, there is no room.
    std::size_t textRoomEnd() const {
        const std::size_t free = recordsBegin() - textEnd_;
        return free > kLengthRoom ? recordsBegin() - kLengthRoom : textEnd_;
    }
    bool reserve();
    // Moves to the next block that holds what is kept, keeping the texts up to `textEnd` (at least
    // textEnd_: a text being written comes along) and the records.
    bool grow(std::size_t textEnd);
    void release();
    // Keeps the bytes from textEnd_ up to `end` as one text, or, when it `recurs`, gives the same
    // short text already kept recently instead. `same` holds those bytes too and is read in their
    // place: the source of a text copied in one piece, whose copy was written too recently to be
    // read back without waiting for the writes.
    Text keepText(std::size_t end, const char* same, bool recurs);
    void checkInvariant() const;

    char* base_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t textEnd_ = 0;
    std::size_t count_ = 0;
    std::size_t recordSize_;
    std::size_t budget_;  // capacity_ never passes it; a block of just this size is mapped
};

// Writes one text at the end of a Storage's texts, in place. Every byte goes through put,
// putByte or putCodePoint, each of which first makes sure there is room for it; finish() then
// keeps what was written. Nothing else may be done with the storage while a writer is open.
class TextWriter {
  public:
    // `storage` must have a block (ensureBlock). Inline, as every text starts here.
    explicit TextWriter(Storage& storage)
        : storage_(storage),
          out_(storage.base_ + storage.textEnd_),
          limit_(storage.base_ + storage.textRoomEnd()) {}

    // Room for `n` more bytes, moving to a larger block when needed; false once the budget is
    // spent. Bytes already written come along when the block moves.
    bool makeRoom(std::size_t n) {
        return n <= static_cast<std::size_t>(limit_ - out_) || widen(n);
    }
    // Inline: the decoder calls these for every run of string bytes it copies.
    bool put(const char* bytes, std::size_t n) {
        if (!makeRoom(n)) return false;
        shortbytes::copy(out_, bytes, n);
        out_ += n;
        return true;
    }
    bool putByte(char c) {
        if (!makeRoom(1)) return false;
        *out_++ = c;
        return true;
    }
    bool putCodePoint(char32_t c) {
        if (!makeRoom(4)) return false;
        out_ += encodeUtf8(c, out_);
        return true;
    }
    // Writes the sixteen bytes at `block`, of which only the first `n` (at most sixteen) are the
    // text's: the rest land in the room after them, which the next write or the text's length
    // overwrites. Where there is no room for all sixteen, only the n are written.
    bool putBlock(const char* block, std::size_t n) {
        if (limit_ - out_ < 16) return put(block, n);
        std::memcpy(out_, block, 16);
        out_ += n;
        return true;
    }
    // `recurs`: the same text may have been kept recently, and is then given instead (one
    // lookup); otherwise the text is kept as it is, without one.
    Text finish(bool recurs) { return keep(storage_.base_ + storage_.textEnd_, recurs); }
    // The same, for a text whose bytes are also those at `source`, where they were copied from:
    // they are looked at there rather than in the copy just written.
    Text finishCopyOf(const char* source, bool recurs) { return keep(source, recurs); }

  private:
    Text keep(const char* same, bool recurs) {
        return storage_.keepText(static_cast<std::size_t>(out_ - storage_.base_), same, recurs);
    }
    // Out of the way of the copying: reached at most twice a document, when a heap block fills.
    [[gnu::noinline]] bool widen(std::size_t n);

    Storage& storage_;
    char* out_;    // where the next byte goes; never past limit_
    char* limit_;  // storage_.base_ + storage_.textRoomEnd()
};

// A list of records of one kind, with the texts they hold. Like a vector's elements, references
// to records and views of texts last until the list grows or is cut shorter than them.
template <class Record>
class Records {
    static_assert(std::is_trivially_copyable_v<Record>, "records are copied as bytes");
    static_assert(alignof(Record) <= 16, "records are aligned as the block is");

  public:
    // `budget` as for Storage: what the records and their texts may take.
    explicit Records(std::size_t budget) : storage_(sizeof(Record), budget) {}

    std::size_t size() const { return storage_.count(); }
    bool empty() const { return size() == 0; }
    const Record& operator[](std::size_t index) const {
        return *std::launder(static_cast<const Record*>(storage_.record(index)));
    }
    Record& operator[](std::size_t index) {
        return *std::launder(static_cast<Record*>(storage_.record(index)));
    }
    std::string_view text(Text text) const { return storage_.text(text); }

    // Adds a record at the end; false once the budget is spent.
    bool append(const Record& record) {
        void* slot = storage_.appendRecord();
        if (slot == nullptr) return false;
        new (slot) Record(record);
        return true;
    }
    // Copies a text in for one of the records; false once the budget is spent.
    bool assign(Text& target, std::string_view bytes) { return storage_.assign(target, bytes); }
    void truncate(std::size_t count) { storage_.truncate(count); }
    void clear() { storage_.truncate(0); }

    Storage& storage() { return storage_; }

  private:
    Storage storage_;
};

// An array field's member is a Records, or a type that holds one and hands it out through a
// function recordsOf(member&) found by argument-dependent lookup.
template <class Record>
Records<Record>& recordsOf(Records<Record>& records) {
    return records;
}

}  // namespace json
