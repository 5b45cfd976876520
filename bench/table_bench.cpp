// Formatting the live table: 100,000 gateways of a generated directory, decoded once, formatted
// into pieces that are counted and dropped, so that only the formatting is measured.
//
//   vantorel-bench-table [Google Benchmark flags]
//   vantorel-bench-table --print DOCUMENT
//   vantorel-bench-table --once DOCUMENT [TIMES]
//
// --print writes the table of one document to standard output, to compare the bytes of two
// builds. --once formats it TIMES times (default 1) and nothing else, for callgrind, whose
// instruction counts a busy machine does not disturb:
//   valgrind --tool=callgrind --toggle-collect='formatOnce*' vantorel-bench-table --once plain
// DOCUMENT is plain (ASCII texts, raw flag emoji) or rich (texts in several scripts).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory_document.h"
#include "directory_generator.h"
#include "gateway_table.h"
#include "support/gateway_strings.h"

namespace {

constexpr std::size_t kRows = 100000;

struct Directory {
    std::string Name;
    ServerResponse Decoded;
};

std::optional<Directory> decoded(std::string name, const std::string& document) {
    std::optional<ServerResponse> response = decodeWhole(document);
    if (!response || response->Servers.size() != kRows) {
        std::fprintf(stderr, "the %s document does not decode\n", name.c_str());
        return std::nullopt;
    }
    return Directory{std::move(name), std::move(*response)};
}

std::vector<Directory> makeDirectories() {
    std::vector<Directory> directories;
    if (auto plain = decoded("plain", bench::plainDocument(kRows))) {
        directories.push_back(std::move(*plain));
    }
    if (auto rich = decoded("rich", bench::richDocument(kRows))) {
        directories.push_back(std::move(*rich));
    }
    return directories;
}

const Directory* find(const std::vector<Directory>& directories, std::string_view name) {
    for (const Directory& directory : directories) {
        if (directory.Name == name) return &directory;
    }
    std::fprintf(stderr, "unknown document %.*s\n", static_cast<int>(name.size()), name.data());
    return nullptr;
}

// Named so that callgrind can count only the formatting (--toggle-collect='formatOnce*').
__attribute__((noinline)) void formatOnce(const Directory& directory, const TextSink& sink) {
    writeLiveTable(directory.Decoded.Servers, sink);
}

int print(const Directory& directory) {
    formatOnce(directory,
               [](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), stdout); });
    return 0;
}

int formatTimes(const Directory& directory, int times) {
    std::size_t bytes = 0;
    for (int i = 0; i < times; ++i) {
        formatOnce(directory, [&bytes](std::string_view piece) { bytes += piece.size(); });
    }
    std::printf("%s rows=%zu times=%d bytes=%zu\n", directory.Name.c_str(),
                directory.Decoded.Servers.size(), times, bytes);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Kept alive for the whole run: the benchmarks refer to them.
    static const std::vector<Directory> directories = makeDirectories();
    if (directories.size() != 2) return 1;
    const std::string_view mode = argc > 2 ? argv[1] : "";
    if (mode == "--print" || mode == "--once") {
        const Directory* directory = find(directories, argv[2]);
        if (directory == nullptr) return 2;
        if (mode == "--print") return print(*directory);
        return formatTimes(*directory, argc > 3 ? std::atoi(argv[3]) : 1);
    }

    for (const Directory& directory : directories) {
        const std::string name = "live-table/" + directory.Name;
        benchmark::RegisterBenchmark(name.c_str(), [&directory](benchmark::State& state) {
            std::size_t bytes = 0;
            std::size_t pieces = 0;
            const TextSink sink = [&](std::string_view piece) {
                benchmark::DoNotOptimize(piece.data());
                bytes += piece.size();
                ++pieces;
            };
            for (auto _ : state) formatOnce(directory, sink);
            const auto iterations = static_cast<double>(state.iterations());
            state.counters["rows"] = static_cast<double>(directory.Decoded.Servers.size());
            state.counters["table_bytes"] = static_cast<double>(bytes) / iterations;
            state.counters["pieces"] = static_cast<double>(pieces) / iterations;
        })->Unit(benchmark::kMillisecond);
    }

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
