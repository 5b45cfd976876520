// The client's libraries but libcurl: prints one line at once and exits. Its time to the first
// line, set against the client's, shows what loading libcurl before main costs.
#include <unistd.h>
#include <utf8proc.h>

#include <string>

int main() {
    std::string line = "first line, category ";
    line += std::to_string(static_cast<int>(utf8proc_category('A')));
    line += "\n";
    return ::write(STDOUT_FILENO, line.data(), line.size()) < 0 ? 1 : 0;
}
