#include "text/record_storage.h"

#include <sys/mman.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "text/short_bytes.h"
#include "text/unicode.h"

// The storage's invariant is checked after every operation where it costs nothing to the program
// users run: in debug builds, and in the fuzz builds, which define VANTOREL_CHECKED.
#if !defined(NDEBUG) || defined(VANTOREL_CHECKED)
#define RECORDS_CHECK(condition) \
    ((condition) ? void(0) : json::checkFailed(#condition, __FILE__, __LINE__))
#else
#define RECORDS_CHECK(condition) ((void)0)
#endif

namespace json {

[[noreturn, maybe_unused]] static void checkFailed(const char* condition, const char* file,
                                                   int line) {
    std::fprintf(stderr, "%s:%d: record storage check failed: %s\n", file, line, condition);
    std::abort();
}

namespace {

// The block starts with a table of the short texts kept most recently, so that texts that recur
// from record to record (a country, a flag, a status) are kept once. It is a cache, not a set:
// a slot holds the last text whose hash fell on it, so texts that never recur only cost a probe.
// A slot holds the text's place in its low 32 bits, its length in the next 8 and the top of its
// hash above them, so that a text that only falls on the same slot is told apart, and one that
// matches is found, without a look at the other text's length, which may be far back.
constexpr std::size_t kRecentSlots = Storage::kRecentBytes / sizeof(std::uint64_t);
constexpr int kTagShift = 40;
// Only texts this short are looked up: a longer one seldom recurs, even in a field whose texts
// do, and hashing it would cost more than it saves.
constexpr std::size_t kRecentLength = 24;
static_assert(kRecentLength < 256, "a slot keeps the length in 8 bits");

// The first block: a short document (a few hundred gateways) stays within it, costing neither a
// system call nor a fresh page.
constexpr std::size_t kFirstBlock = Storage::kFirstBlockBytes;
// The second, in small pages that become resident as they are written: a thousand gateways or so
// fit in it. Up to that size a few dozen small pages cost less than the huge page that the next
// block takes at once.
constexpr std::size_t kSecondBlock = Storage::kSecondBlockBytes;
#ifdef MADV_HUGEPAGE
// The third, where the kernel has huge pages: one of them, on its own boundary so that it can be
// given whole. Some ten thousand gateways fit in it, their texts and their records in one page
// taken at one fault, where the full block would take a huge page at each end.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
#else
constexpr std::size_t kHugePage = 0;  // none: the full block comes next
#endif

// A hash of a text of 1 to 32 bytes, from overlapping words that cover all of it.
std::uint64_t hashShort(const char* p, std::size_t length) {
    using shortbytes::load32;
    using shortbytes::load64;
    std::uint64_t a;
    std::uint64_t b;
    if (length >= 8) {
        a = load64(p);
        b = load64(p + length - 8);
        if (length > 16) a ^= load64(p + 8) * 0x9E3779B97F4A7C15 ^ load64(p + length - 16);
    } else if (length >= 4) {
        a = load32(p);
        b = load32(p + length - 4);
    } else {
        a = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[length / 2]) << 8;
        b = static_cast<unsigned char>(p[length - 1]);
    }
    const std::uint64_t h = (a ^ std::rotl(b, 29) ^ length) * 0xFF51AFD7ED558CCD;
    return h ^ (h >> 32);
}

std::size_t readLength(const char* at) {
    std::size_t length = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(*at++);
        length |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if (byte < 0x80) return length;
    }
}

// The full block is mapped from the system rather than taken from the heap: the pages of a fresh
// mapping are zero and become resident only when written, it costs the same whatever the
// reserved size, and no allocator walks it (a sanitizing one would poison all of it on every
// allocation and release).
char* mapBlock(std::size_t size) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_NORESERVE
    flags |= MAP_NORESERVE;  // address space only: what is never written needs no backing
#endif
    void* block = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (block == MAP_FAILED) return nullptr;
#ifdef MADV_HUGEPAGE
    // In huge pages where the kernel has them: a large directory's records are then written one
    // fault per 2 MiB instead of one per 4 KiB (only lists past the heap blocks get here).
    (void)madvise(block, size, MADV_HUGEPAGE);
#endif
    return static_cast<char*>(block);
}

#ifdef MADV_HUGEPAGE
// Twice the page is mapped, and what lies outside the one whole page within it given back.
char* mapHugePage() {
    void* area = mmap(nullptr, 2 * kHugePage, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (area == MAP_FAILED) return nullptr;
    char* const start = static_cast<char*>(area);
    const std::size_t past = reinterpret_cast<std::uintptr_t>(start) % kHugePage;
    char* const block = past == 0 ? start : start + (kHugePage - past);
    if (block != start) munmap(start, static_cast<std::size_t>(block - start));
    munmap(block + kHugePage,
           static_cast<std::size_t>(start + 2 * kHugePage - (block + kHugePage)));
    (void)madvise(block, kHugePage, MADV_HUGEPAGE);
    return block;
}
#endif

bool isMapped(std::size_t size, std::size_t budget) {
    return size == budget || (kHugePage != 0 && size == kHugePage);
}

// Blocks of the whole budget and huge pages are mapped, smaller ones come from the heap.
char* allocateBlock(std::size_t size, std::size_t budget) {
    if (size == budget) return mapBlock(size);
#ifdef MADV_HUGEPAGE
    if (size == kHugePage) return mapHugePage();
#endif
    return static_cast<char*>(std::malloc(size));
}

void freeBlock(char* block, std::size_t size, std::size_t budget) {
    if (block == nullptr) return;
    if (isMapped(size, budget)) {
        munmap(block, size);
    } else {
        std::free(block);
    }
}

}  // namespace

const std::size_t Storage::kHugePageBlockBytes = kHugePage;

// The records are laid out back from the end of the block, so its size keeps them aligned as its
// start is (16 bytes, for records of any alignment up to that): the budget is rounded down to it.
Storage::Storage(std::size_t recordSize, std::size_t budget)
    : recordSize_(recordSize), budget_(std::min<std::size_t>(budget, UINT32_MAX) / 16 * 16) {}

void Storage::checkInvariant() const {
    if (base_ == nullptr) {
        RECORDS_CHECK(capacity_ == 0 && textEnd_ == 0 && count_ == 0);
        return;
    }
    RECORDS_CHECK(capacity_ <= budget_);
    RECORDS_CHECK(count_ <= capacity_ / recordSize_);
    RECORDS_CHECK(kRecentBytes <= textEnd_ && textEnd_ <= recordsBegin());
}

bool Storage::reserve() {
    // A budget below the first block is the whole block at once; one that cannot hold the table
    // of recent texts and a length after it holds nothing.
    const std::size_t size = std::min(kFirstBlock, budget_);
    if (size <= kRecentBytes + kLengthRoom) return false;
    char* block = allocateBlock(size, budget_);
    if (block == nullptr) return false;
    std::memset(block, 0, kRecentBytes);  // the table of recent texts starts empty
    base_ = block;
    capacity_ = size;
    textEnd_ = kRecentBytes;
    count_ = 0;
    checkInvariant();
    return true;
}

void Storage::release() {
    freeBlock(base_, capacity_, budget_);
    base_ = nullptr;
    capacity_ = textEnd_ = count_ = 0;
}

bool Storage::grow(std::size_t textEnd) {
    RECORDS_CHECK(textEnd_ <= textEnd && textEnd <= recordsBegin());
    if (capacity_ == budget_) return false;  // the budget is spent
    const std::size_t records = count_ * recordSize_;
    // The next block below the budget that holds everything, else the whole budget.
    std::size_t capacity = budget_;
    for (const std::size_t next : {kSecondBlock, kHugePage}) {
        if (capacity_ < next && next < budget_ && textEnd + records <= next) {
            capacity = next;
            break;
        }
    }
    if (textEnd + records > capacity) return false;
    char* block = allocateBlock(capacity, budget_);
    if (block == nullptr) return false;
    std::memcpy(block, base_, textEnd);
    std::memcpy(block + capacity - records, base_ + recordsBegin(), records);
    freeBlock(base_, capacity_, budget_);
    base_ = block;
    capacity_ = capacity;
    checkInvariant();
    return true;
}

Storage::Storage(Storage&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      textEnd_(std::exchange(other.textEnd_, 0)),
      count_(std::exchange(other.count_, 0)),
      recordSize_(other.recordSize_),
      budget_(other.budget_) {}

Storage& Storage::operator=(Storage&& other) noexcept {
    if (this != &other) {
        release();
        base_ = std::exchange(other.base_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        textEnd_ = std::exchange(other.textEnd_, 0);
        count_ = std::exchange(other.count_, 0);
        recordSize_ = other.recordSize_;
        budget_ = other.budget_;
    }
    return *this;
}

Storage::~Storage() {
    release();
}

void* Storage::record(std::size_t index) const {
    RECORDS_CHECK(index < count_);
    return base_ + capacity_ - (index + 1) * recordSize_;
}

void* Storage::appendRecord() {
    if (!ensureBlock()) return nullptr;
    // Room for the record, and still for the length of a text after it.
    while (recordsBegin() - textEnd_ < recordSize_ + kLengthRoom)
        if (!grow(textEnd_)) return nullptr;
    ++count_;
    checkInvariant();
    return record(count_ - 1);
}

bool Storage::ensureBlock() {
    return base_ != nullptr || reserve();
}

std::string_view Storage::text(Text text) const {
    if (text.At == 0) return {};
    RECORDS_CHECK(text.At >= kRecentBytes && text.At < textEnd_);
    const char* at = base_ + text.At;
    const std::size_t length = readLength(at);
    RECORDS_CHECK(length <= text.At - kRecentBytes);
    return {at - length, length};
}

bool Storage::assign(Text& target, std::string_view bytes) {
    if (bytes.empty()) {
        target = {};
        return true;
    }
    if (!ensureBlock()) return false;
    // A view of a text already here must survive a move to a larger block.
    const bool inside = bytes.data() >= base_ && bytes.data() < base_ + capacity_;
    const std::size_t offset = inside ? static_cast<std::size_t>(bytes.data() - base_) : 0;
    TextWriter writer(*this);
    if (!writer.makeRoom(bytes.size())) return false;
    if (inside) bytes = {base_ + offset, bytes.size()};
    if (!writer.put(bytes.data(), bytes.size())) return false;
    target = writer.finish(false);
    return true;
}

Text Storage::keepText(std::size_t end, const char* same, bool recurs) {
    RECORDS_CHECK(base_ != nullptr);  // a writer needs a block
    RECORDS_CHECK(textEnd_ <= end && end <= recordsBegin());
    char* start = base_ + textEnd_;
    const std::size_t length = end - textEnd_;
    if (length == 0) return {};
    RECORDS_CHECK(same == start || std::memcmp(same, start, length) == 0);
    // The writer left room for the length in front of the records.
    RECORDS_CHECK(end + kLengthRoom <= recordsBegin());
    char* slot = nullptr;
    std::uint64_t tag = 0;
    if (recurs && length <= kRecentLength) {
        const std::uint64_t hash = hashShort(same, length);
        slot = base_ + (hash % kRecentSlots) * sizeof(std::uint64_t);
        tag = hash >> kTagShift << kTagShift | std::uint64_t{length} << 32;
        std::uint64_t recent;
        std::memcpy(&recent, slot, sizeof recent);
        const Text kept{static_cast<std::uint32_t>(recent)};
        if (kept.At != 0 && (recent ^ tag) >> 32 == 0) {
            // The slot's length is the kept text's own, so its bytes are where it says.
            RECORDS_CHECK(readLength(base_ + kept.At) == length);
            if (shortbytes::same(base_ + kept.At - length, same, length)) return kept;
        }
    }
    // The length goes after the bytes, seven bits a byte, since it is known only at their end.
    char* p = start + length;
    for (std::size_t rest = length;; rest >>= 7) {
        if (rest < 0x80) {
            *p++ = static_cast<char>(rest);
            break;
        }
        *p++ = static_cast<char>(rest | 0x80);
    }
    const Text kept{static_cast<std::uint32_t>(end)};
    textEnd_ = static_cast<std::size_t>(p - base_);
    if (slot != nullptr) {
        const std::uint64_t recent = tag | kept.At;
        std::memcpy(slot, &recent, sizeof recent);
    }
    checkInvariant();
    return kept;
}

bool TextWriter::widen(std::size_t n) {
    RECORDS_CHECK(storage_.base_ != nullptr);  // a writer needs a block
    const auto written = static_cast<std::size_t>(out_ - storage_.base_);
    do {
        if (!storage_.grow(written)) return false;
        out_ = storage_.base_ + written;
        limit_ = storage_.base_ + storage_.textRoomEnd();
        RECORDS_CHECK(out_ <= limit_);
    } while (n > static_cast<std::size_t>(limit_ - out_));
    return true;
}

}  // namespace json
