// Decoding throughput: the client's decoder against RapidJSON, simdjson and nlohmann/json on the
// same generated documents, each filling the same records.
//
//   vantorel-bench-decode [Google Benchmark flags]
//   vantorel-bench-decode --once DECODER DOCUMENT [TIMES]
//
// --once decodes one document TIMES times (default 1) and nothing else, for callgrind, and
// prints the page faults the decoding took and the bytes the records take:
//   valgrind --tool=callgrind --toggle-collect='decodeOnce*' vantorel-bench-decode --once ours rich
// DECODER is ours, rapidjson, simdjson, simdjson-dom or nlohmann; DOCUMENT is small, plain, rich or
// deep.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "directory_document.h"
#include "directory_generator.h"
#include "peer_decoders.h"
#include "support/gateway_strings.h"

namespace {

struct Document {
    std::string Name;
    std::string Bytes;
};

std::vector<Document> makeDocuments() {
    std::vector<Document> documents;
    documents.push_back({"small", bench::smallDocument()});
    documents.push_back({"plain", bench::plainDocument(1000)});
    documents.push_back({"rich", bench::richDocument(100000)});
    documents.push_back({"deep", bench::deepDocument(9999)});
    return documents;
}

// Each decoder reads `bytes` into a fresh record, as the client does once per run.
struct Decoder {
    std::string Name;
    std::function<bool(ServerResponse&)> Decode;
};

// Each decoder is made when first used, so that --once runs touch no other decoder's code (the
// On-Demand one is built for this machine, which valgrind may not emulate).
std::vector<Decoder> makeDecoders(const std::string& bytes) {
    auto onDemand = std::make_shared<std::unique_ptr<bench::SimdjsonOnDemandDecoder>>();
    auto dom = std::make_shared<std::unique_ptr<bench::SimdjsonDomDecoder>>();
    return {
        {"ours",
         [&bytes](ServerResponse& out) {
             std::optional<ServerResponse> decoded = decodeWhole(bytes);
             if (!decoded) return false;
             out = std::move(*decoded);
             return true;
         }},
        {"rapidjson",
         [&bytes](ServerResponse& out) { return bench::decodeWithRapidJson(bytes, out); }},
        {"simdjson",
         [&bytes, onDemand](ServerResponse& out) {
             if (!*onDemand) *onDemand = std::make_unique<bench::SimdjsonOnDemandDecoder>(bytes);
             return (*onDemand)->decode(out);
         }},
        {"simdjson-dom",
         [&bytes, dom](ServerResponse& out) {
             if (!*dom) *dom = std::make_unique<bench::SimdjsonDomDecoder>(bytes);
             return (*dom)->decode(out);
         }},
        {"nlohmann",
         [&bytes](ServerResponse& out) { return bench::decodeWithNlohmann(bytes, out); }},
    };
}

// Named so that callgrind can count only the decoding (--toggle-collect='decodeOnce*').
__attribute__((noinline)) bool decodeOnce(const Decoder& decoder, ServerResponse& out) {
    return decoder.Decode(out);
}

int runOnce(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s --once DECODER DOCUMENT [TIMES]\n", argv[0]);
        return 2;
    }
    const int times = argc > 4 ? std::atoi(argv[4]) : 1;
    for (const Document& document : makeDocuments()) {
        if (document.Name != argv[3]) continue;
        for (const Decoder& decoder : makeDecoders(document.Bytes)) {
            if (decoder.Name != argv[2]) continue;
            std::size_t servers = 0;
            std::size_t stored = 0;
            rusage before{};
            getrusage(RUSAGE_SELF, &before);
            for (int i = 0; i < times; ++i) {
                ServerResponse out{0, ServerList(kRecordsBudget)};
                if (!decodeOnce(decoder, out)) {
                    std::fprintf(stderr, "%s failed on %s\n", argv[2], argv[3]);
                    return 1;
                }
                servers = out.Servers.size();
                stored = recordsOf(out.Servers).storage().bytesUsed();
            }
            rusage after{};
            getrusage(RUSAGE_SELF, &after);
            // Fresh pages the decoding touched: each costs a trip through the kernel. Then what
            // the records take, gateways and their texts.
            std::printf("%s %s bytes=%zu servers=%zu times=%d minflt=%ld stored=%zu\n", argv[2],
                        argv[3], document.Bytes.size(), servers, times,
                        after.ru_minflt - before.ru_minflt, stored);
            return 0;
        }
    }
    std::fprintf(stderr, "unknown decoder or document\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--once") == 0) return runOnce(argc, argv);

    // Kept alive for the whole run: the benchmarks refer to them.
    static const std::vector<Document> documents = makeDocuments();
    static std::vector<std::vector<Decoder>> decoders;
    decoders.reserve(documents.size());

    for (const Document& document : documents) {
        decoders.push_back(makeDecoders(document.Bytes));
        // A comparison is only fair when every decoder fills the same records.
        ServerResponse ours{0, ServerList(kRecordsBudget)};
        if (!decoders.back()[0].Decode(ours) || ours.Servers.empty()) {
            std::fprintf(stderr, "our decoder does not read the %s document\n",
                         document.Name.c_str());
            return 1;
        }
        const DirectoryStrings reference = stringsOf(ours);
        for (const Decoder& decoder : decoders.back()) {
            ServerResponse out{0, ServerList(kRecordsBudget)};
            if (!decoder.Decode(out) || stringsOf(out) != reference) {
                std::fprintf(stderr, "%s reads the %s document differently\n", decoder.Name.c_str(),
                             document.Name.c_str());
                return 1;
            }
        }
        for (const Decoder& decoder : decoders.back()) {
            const std::string name = "decode/" + document.Name + "/" + decoder.Name;
            benchmark::RegisterBenchmark(name.c_str(), [&document,
                                                        &decoder](benchmark::State& state) {
                for (auto _ : state) {
                    ServerResponse out{0, ServerList(kRecordsBudget)};
                    const bool ok = decoder.Decode(out);
                    benchmark::DoNotOptimize(ok);
                    benchmark::DoNotOptimize(out.Servers.size());
                }
                state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                                        static_cast<std::int64_t>(document.Bytes.size()));
                state.counters["doc_bytes"] = static_cast<double>(document.Bytes.size());
            })->Unit(benchmark::kMicrosecond);
        }
    }

    benchmark::AddCustomContext("simdjson_ondemand_kernel", bench::simdjsonOnDemandKernel());
    benchmark::AddCustomContext("simdjson_dom_kernel", bench::simdjsonDomKernel());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
