// Choices a fuzz target makes from its input: the same input is always cut, split and sized the
// same way, so every finding replays.
#pragma once

#include <cstdint>
#include <string_view>

// splitmix64.
struct Random {
    std::uint64_t State;
    std::uint64_t next() {
        std::uint64_t z = (State += 0x9E3779B97F4A7C15);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
        return z ^ (z >> 31);
    }
    // A number in [0, bound); bound must not be 0.
    std::uint64_t below(std::uint64_t bound) { return next() % bound; }
};

inline std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t hash = 0xCBF29CE484222325;
    for (char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3;
    return hash;
}
