#include "platform/body_storage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "target_system.h"

namespace {

std::size_t pageSize() {
    static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// How far ahead of the writing the pages are made ready, a few writes' worth.
constexpr std::size_t kPrepareAhead = std::size_t{256} * 1024;

// A reservation that can hold one asks for huge pages: a large directory then costs one page
// fault per 2 MiB rather than one per 4 KiB, and on a virtual machine the faults are most of what
// writing fresh memory costs (100,000 servers: 8,200 faults and 190 ms become 900 and 100 ms).
// Where the kernel has none to give, small pages serve as before.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

bool adviseHugePages(char* base, std::size_t mapped) {
    return mapped >= kHugePage && os::adviseHugePages(base, mapped);
}

}  // namespace

BodyStorage::BodyStorage(BodyStorage&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)),
      released_(std::exchange(other.released_, 0)),
      prepared_(std::exchange(other.prepared_, 0)),
      releaseUnit_(std::exchange(other.releaseUnit_, 0)) {}

BodyStorage& BodyStorage::operator=(BodyStorage&& other) noexcept {
    if (this != &other) {
        const BodyStorage gone(std::move(*this));  // the old reservation goes with it
        base_ = std::exchange(other.base_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        size_ = std::exchange(other.size_, 0);
        released_ = std::exchange(other.released_, 0);
        prepared_ = std::exchange(other.prepared_, 0);
        releaseUnit_ = std::exchange(other.releaseUnit_, 0);
    }
    return *this;
}

BodyStorage::~BodyStorage() {
    if (base_ != nullptr) ::munmap(base_, mapped_);
}

bool BodyStorage::reserve(std::size_t capacity) {
    const std::size_t page = pageSize();
    if (capacity > SIZE_MAX - page) return false;
    const std::size_t mapped = (capacity + page - 1) / page * page;
    // Address space only: MAP_NORESERVE takes no swap for it, and a page is given memory (the
    // kernel's zeroed page) when it is first written.
    void* base = ::mmap(nullptr, mapped == 0 ? page : mapped, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return false;
    const bool huge = adviseHugePages(static_cast<char*>(base), mapped);
    *this = BodyStorage();
    base_ = static_cast<char*>(base);
    // Given back in whole huge pages: giving back part of one would first split it.
    releaseUnit_ = huge ? kHugePage : page;
    mapped_ = mapped == 0 ? page : mapped;
    capacity_ = capacity;
    return true;
}

std::span<char> BodyStorage::makeRoom() {
    if (size_ + kPrepareAhead / 2 > prepared_ && prepared_ < mapped_) {
        // From the first page nothing is written to yet: the one being written holds bytes.
        const std::size_t page = pageSize();
        const std::size_t start = std::max(prepared_, (size_ + page - 1) / page * page);
        const std::size_t end = std::min(mapped_, start + kPrepareAhead);
        if (start < end) os::populateForWriting(base_ + start, end - start);
        prepared_ = std::max(prepared_, end);
    }
    return {base_ + size_, capacity_ - size_};
}

void BodyStorage::release(const char* upTo) {
    if (base_ == nullptr || upTo < base_) return;
    const auto offset = std::min(static_cast<std::size_t>(upTo - base_), size_);
    const std::size_t end = offset / releaseUnit_ * releaseUnit_;
    if (end <= released_) return;
    // Nothing here reads those pages again, and nothing writes there any more: writing goes on at
    // the end.
    os::releasePages(base_ + released_, end - released_);
    released_ = end;
}
