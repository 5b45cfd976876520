#include "gateway_table.h"

#include "text/display.h"

std::string tableHeading(std::size_t locationWidth) {
    std::string out;
    appendPadded(out, "NODE ID", kNodeIdWidth);
    out += ' ';
    appendPadded(out, "LOCATION", locationWidth);
    out += ' ';
    appendPadded(out, "ENDPOINT HOST", kHostWidth);
    out += ' ';
    appendPadded(out, "LATENCY", kLatencyHeadingWidth);
    out += '\n';
    out.append(72, '-');
    out += '\n';
    return out;
}
