// Formatting the live table: 100,000 gateways of a generated directory, decoded once, formatted
// into pieces that are counted and dropped, so that only the formatting is measured.
//
//   vantorel-bench-table [Google Benchmark flags]
//   vantorel-bench-table --print DOCUMENT
//
// --print writes the table of one document to standard output, to compare the bytes of two
// builds. DOCUMENT is plain (ASCII texts, raw flag emoji) or rich (texts in several scripts).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory_document.h"
#include "directory_generator.h"
#include "gateway_table.h"

namespace {

constexpr std::size_t kRows = 100000;

struct Directory {
    std::string Name;
    ServerResponse Decoded;
};

std::optional<Directory> decoded(std::string name, const std::string& document) {
    std::optional<ServerResponse> response = decodeServerResponse(document);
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

int print(const std::vector<Directory>& directories, std::string_view name) {
    for (const Directory& directory : directories) {
        if (directory.Name != name) continue;
        writeLiveTable(directory.Decoded.Servers, [](std::string_view piece) {
            std::fwrite(piece.data(), 1, piece.size(), stdout);
        });
        return 0;
    }
    std::fprintf(stderr, "unknown document %.*s\n", static_cast<int>(name.size()), name.data());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Kept alive for the whole run: the benchmarks refer to them.
    static const std::vector<Directory> directories = makeDirectories();
    if (directories.size() != 2) return 1;
    if (argc > 2 && std::strcmp(argv[1], "--print") == 0) return print(directories, argv[2]);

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
            for (auto _ : state) writeLiveTable(directory.Decoded.Servers, sink);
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
