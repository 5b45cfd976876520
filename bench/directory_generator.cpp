/*
 * Builds gateway directories as JSON text from fixed tables of places and a seeded number
 * sequence. The public functions choose a table and a size, and document() renders the gateways
 * one by one through appendServer, then puts the head with their count in front. deepDocument
 * instead extends the finished small text. The sequence is seeded afresh in every document() call,
 * so no state passes between calls. Table texts enter the JSON as they stand, so they must hold no
 * quote, backslash or control character.
 */
#include "directory_generator.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace bench {
namespace {

struct Place {
    std::string_view CountryCode;
    std::string_view CityCode;
    std::string_view Country;
    std::string_view City;
    std::string_view Flag;
};

constexpr std::array<Place, 6> kBuiltIn = {{
    {"in", "mum", "India", "Mumbai", "🇮🇳"},
    {"sg", "sin", "Singapore", "Central", "🇸🇬"},
    {"de", "fra", "Germany", "Frankfurt", "🇩🇪"},
    {"nl", "ams", "Netherlands", "Amsterdam", "🇳🇱"},
    {"uk", "lon", "UK", "London", "🇬🇧"},
    {"us", "nyc", "USA", "New York", "🇺🇸"},
}};

constexpr std::array<Place, 16> kPlain = {{
    {"in", "mum", "India", "Mumbai", "🇮🇳"},
    {"sg", "sin", "Singapore", "Central", "🇸🇬"},
    {"de", "fra", "Germany", "Frankfurt", "🇩🇪"},
    {"nl", "ams", "Netherlands", "Amsterdam", "🇳🇱"},
    {"uk", "lon", "UK", "London", "🇬🇧"},
    {"us", "nyc", "USA", "New York", "🇺🇸"},
    {"jp", "tyo", "Japan", "Tokyo", "🇯🇵"},
    {"br", "sao", "Brazil", "Sao Paulo", "🇧🇷"},
    {"fr", "par", "France", "Paris", "🇫🇷"},
    {"ca", "tor", "Canada", "Toronto", "🇨🇦"},
    {"au", "syd", "Australia", "Sydney", "🇦🇺"},
    {"za", "jnb", "South Africa", "Johannesburg", "🇿🇦"},
    {"se", "sto", "Sweden", "Stockholm", "🇸🇪"},
    {"ch", "zrh", "Switzerland", "Zurich", "🇨🇭"},
    {"es", "mad", "Spain", "Madrid", "🇪🇸"},
    {"kr", "sel", "South Korea", "Seoul", "🇰🇷"},
}};

// document() cycles through these 16 rows while appendServer escapes texts where i % 4 is 1. As 4
// divides 16, the escaped rows are 1, 5, 9 and 13 counted from zero (Germany, Poland, Korea,
// Iceland), so reordering the table changes which scripts appear as escapes.
constexpr std::array<Place, 16> kRich = {{
    {"in", "bom", "भारत", "मुंबई", "🇮🇳"},
    {"de", "muc", "Deutschland", "München", "🇩🇪"},
    {"jp", "tyo", "日本", "東京", "🇯🇵"},
    {"br", "sao", "Brasil", "São Paulo", "🇧🇷"},
    {"gr", "ath", "Ελλάδα", "Αθήνα", "🇬🇷"},
    {"pl", "krk", "Polska", "Kraków", "🇵🇱"},
    {"tr", "ist", "Türkiye", "İstanbul", "🇹🇷"},
    {"ch", "zrh", "Schweiz", "Zürich", "🇨🇭"},
    {"se", "got", "Sverige", "Göteborg", "🇸🇪"},
    {"kr", "sel", "대한민국", "서울", "🇰🇷"},
    {"es", "lcg", "España", "A Coruña", "🇪🇸"},
    {"fr", "orl", "France", "Orléans", "🇫🇷"},
    {"eg", "cai", "مصر", "القاهرة", "🇪🇬"},
    {"is", "rek", "Ísland", "Reykjavík", "🇮🇸"},
    {"ua", "kyi", "Україна", "Київ", "🇺🇦"},
    {"us", "nyc", "USA", "New York", "🇺🇸"},
}};

constexpr std::array<std::string_view, 4> kStatuses = {"online", "online", "degraded", "online"};

// splitmix64: a fixed sequence, the same on every machine.
struct Random {
    std::uint64_t State;
    std::uint64_t next() {
        std::uint64_t z = (State += 0x9E3779B97F4A7C15);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
        return z ^ (z >> 31);
    }
};

void appendUnit(std::string& out, unsigned unit) {
    // Six characters and the terminating zero fit in 8 bytes as long as unit is at most 0xFFFF;
    // appendEscaped splits larger code points first.
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
    out += buffer;
}

// The text with every character outside ASCII written as a \u escape (a surrogate pair above
// U+FFFF). The input is well-formed UTF-8.
void appendEscaped(std::string& out, std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // The lead byte gives the sequence length, and the mask on the next line strips its length
        // bits: for é (C3 A9) the length is 2, the mask 0x7F >> 2 is 0x1F, and 3 << 6 | 0x29 makes
        // 0xE9.
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        char32_t c = lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k)
            c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        i += length;
        if (c >= 0x10000) {
            c -= 0x10000;
            appendUnit(out, 0xD800 + static_cast<unsigned>(c >> 10));
            appendUnit(out, 0xDC00 + static_cast<unsigned>(c & 0x3FF));
        } else {
            appendUnit(out, static_cast<unsigned>(c));
        }
    }
}

// Writes one member without escaping quotes or backslashes, so key and value must already be valid
// between JSON quotes.
void appendString(std::string& out, std::string_view key, std::string_view value, bool escaped) {
    out += '"';
    out += key;
    out += "\":\"";
    if (escaped) {
        appendEscaped(out, value);
    } else {
        out += value;
    }
    out += '"';
}

std::string nodeId(const Place& place, std::size_t number) {
    char buffer[32];
    // The precision arguments bound the reads, as a string_view need not end in a zero. The
    // remainder keeps the number to two digits, so numbers 1 and 101 give the same id; the first
    // Mumbai gateway of kPlain becomes in-mum-01.
    std::snprintf(buffer, sizeof buffer, "%.*s-%.*s-%02zu",
                  static_cast<int>(place.CountryCode.size()), place.CountryCode.data(),
                  static_cast<int>(place.CityCode.size()), place.CityCode.data(), number % 100);
    return buffer;
}

// One gateway object. With `rich`, the i-th one varies how its texts are written and which
// unknown keys it carries.
void appendServer(std::string& out, const Place& place, std::size_t number, std::int64_t ping,
                  std::size_t i, bool rich) {
    const std::string id = nodeId(place, number);
    const std::string host = id + ".vantorel.example";
    const bool escapeTexts = rich && i % 4 == 1;
    out += '{';
    appendString(out, "id", id, false);
    out += ',';
    appendString(out, "country", place.Country, escapeTexts);
    out += ',';
    appendString(out, "city", place.City, escapeTexts);
    out += ',';
    appendString(out, "flag", place.Flag, escapeTexts);
    out += ',';
    appendString(out, "host", host, false);
    out += ",\"endpoint\":\"";
    if (rich && i % 3 == 0) {
        out += "wss:\\/\\/" + host + ":443\\/tunnel";
    } else {
        out += "wss://" + host + ":443/tunnel";
    }
    out += "\",\"basePingMs\":" + std::to_string(ping);
    out += ",\"supportsTor\":";
    out += i % 3 == 0 ? "true" : "false";
    // The unknown keys stand between known ones, so a decoder must skip them and still read
    // status. Their remainders never coincide (i % 10 is 0 or 5, then 3, then 9), so an object
    // carries at most one.
    if (rich && i % 5 == 0) out += ",\"load\":0.42";
    if (rich && i % 10 == 3) out += ",\"tags\":[\"p2p\",\"streaming\",\"\\u00e9t\\u00e9\"]";
    if (rich && i % 50 == 9)
        out += ",\"meta\":{\"rack\":\"r12\",\"since\":\"2024-01-01\",\"weight\":[1,2,3]}";
    out += ',';
    if (rich && i % 10 == 7) {
        appendString(out, "status", "maintenance \\\"window 2\\\"", false);
    } else {
        appendString(out, "status", kStatuses[i % kStatuses.size()], false);
    }
    out += '}';
}

// With maxBytes, as many gateways as fit in it (count is then ignored); 32 bytes are kept for
// the head, which names the count.
template <std::size_t N>
std::string document(const std::array<Place, N>& places, std::size_t count, bool rich,
                     std::size_t maxBytes = 0) {
    Random random{count * 7919 + (rich ? 1 : 0)};
    std::string servers;
    std::string one;
    std::size_t written = 0;
    for (std::size_t i = 0; maxBytes != 0 || i < count; ++i) {
        one.clear();
        // The separator goes before the object, so stopping early leaves no trailing comma.
        one += i == 0 ? "\n  " : ",\n  ";
        const Place& place = places[i % N];
        const auto ping = static_cast<std::int64_t>(5 + random.next() % 400);
        // The number rises once per pass through the table: with 16 places, i = 17 gives place 1
        // and number 2.
        appendServer(one, place, i / N + 1, ping, i, rich);
        // The head takes 21 characters plus the digits of the count, so 32 leaves room for 11
        // digits; the 3 are the closing newline, bracket and brace. A gateway that does not fit is
        // left out whole.
        if (maxBytes != 0 && 32 + servers.size() + one.size() + 3 > maxBytes) break;
        servers += one;
        ++written;
    }
    std::string out = "{\"count\":" + std::to_string(written) + ",\"servers\":[";
    out.reserve(out.size() + servers.size() + 3);
    out += servers;
    out += "\n]}";
    return out;
}

}  // namespace

std::string smallDocument() {
    return document(kBuiltIn, kBuiltIn.size(), false);
}

std::string plainDocument(std::size_t count) {
    return document(kPlain, count, false);
}

std::string richDocument(std::size_t count) {
    return document(kRich, count, true);
}

std::string richDocumentOfSize(std::size_t maxBytes) {
    return document(kRich, 0, true, maxBytes);
}

// The level count must be at least 1: zero would leave the key without a value, and a negative
// number would become a huge size in the cast. With 2 the text ends in "diagnostics":[[]]}.
std::string deepDocument(int levels) {
    std::string out = smallDocument();
    out.pop_back();  // the closing brace of the top-level object
    out += ",\"diagnostics\":";
    out.append(static_cast<std::size_t>(levels), '[');
    out.append(static_cast<std::size_t>(levels), ']');
    out += '}';
    return out;
}

}  // namespace bench
