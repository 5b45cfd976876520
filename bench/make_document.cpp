// Writes one generated directory document to standard output, for the whole-program runs.
//
//   vantorel-bench-document small | plain COUNT | rich COUNT | rich-bytes MAX_BYTES | deep LEVELS

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "directory_generator.h"

// Exits with 0 when stdout took the whole document, 1 on a short write and 2 with the usage text
// when the arguments name no document.
int main(int argc, char** argv) {
    const std::string_view kind = argc > 1 ? argv[1] : "";
    // strtoull gives 0 for text that does not start with a number, so a missing, zero or
    // unreadable size fails the number > 0 tests and ends in the usage text; small ignores it.
    const unsigned long long number = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
    std::string document;
    if (kind == "small") {
        document = bench::smallDocument();
    } else if (kind == "plain" && number > 0) {
        document = bench::plainDocument(number);
    } else if (kind == "rich" && number > 0) {
        document = bench::richDocument(number);
    } else if (kind == "rich-bytes" && number > 0) {
        document = bench::richDocumentOfSize(number);
    } else if (kind == "deep" && number > 0) {
        document = bench::deepDocument(static_cast<int>(number));
    } else {
        std::fprintf(
            stderr,
            "usage: %s small | plain COUNT | rich COUNT | rich-bytes MAX_BYTES | deep LEVELS\n",
            argv[0]);
        return 2;
    }
    return std::fwrite(document.data(), 1, document.size(), stdout) == document.size() ? 0 : 1;
}
