#include "reference_directory.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <utility>

#include "text/json_reader.h"

namespace reference {

// The program's records of one array, with their texts, take at most kRecordsBudget bytes.
// What a body of n bytes can make them take, at most:
//  - records: an array holds at most n / 3 elements ("{}" and a comma each), 40 bytes a record;
//    a second "servers" array is read over the first one's records, not after them;
//  - texts: each string of t bytes (quotes included) is kept once, every byte of it turning
//    into at most three (a byte that is no UTF-8 becomes U+FFFD), plus a length of at most four
//    bytes: fewer than 3t bytes; texts given again by a repeated key are kept again, but each
//    byte of the body is in one string only;
//  - the storage's own table of recent texts, 4096 bytes, and some bytes of room.
// That is under 16.4 n + 4200 bytes, within the budget for every n below budget / 17.
const std::size_t kBudgetFreeBodyBytes = kRecordsBudget / 17;

namespace {

// ---------------------------------------------------------------------------------------------
// JSON values

struct Member;

struct Value {
    enum class Kind { Null, Boolean, Number, String, Array, Object };
    Kind Type = Kind::Null;
    bool Truth = false;           // of a Boolean
    std::string Text;             // a Number as written, or a String unescaped
    std::vector<Value> Items;     // of an Array
    std::vector<Member> Members;  // of an Object, in document order, repeated keys kept
};

struct Member {
    std::string Key;  // unescaped
    Value Item;
};

constexpr int kMaxLevels = 10000;  // the top-level value is on the first level

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

bool inRange(unsigned char c, unsigned char low, unsigned char high) {
    return c >= low && c <= high;
}

// The length of the well-formed UTF-8 sequence that starts at `text`, by the table of
// well-formed byte sequences in the Unicode standard, or 0 when none starts there.
std::size_t wellFormedSequence(std::string_view text) {
    const auto byte = [&](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0;
    };
    const unsigned char b0 = byte(0);
    if (b0 < 0x80) return 1;
    if (inRange(b0, 0xC2, 0xDF)) return inRange(byte(1), 0x80, 0xBF) ? 2 : 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (inRange(b0, 0xE0, 0xEF)) {
        if (b0 == 0xE0) low = 0xA0;
        if (b0 == 0xED) high = 0x9F;
        return inRange(byte(1), low, high) && inRange(byte(2), 0x80, 0xBF) ? 3 : 0;
    }
    if (inRange(b0, 0xF0, 0xF4)) {
        if (b0 == 0xF0) low = 0x90;
        if (b0 == 0xF4) high = 0x8F;
        return inRange(byte(1), low, high) && inRange(byte(2), 0x80, 0xBF) &&
                       inRange(byte(3), 0x80, 0xBF)
                   ? 4
                   : 0;
    }
    return 0;
}

class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    // Exactly one value with only whitespace around it.
    std::optional<Value> document() {
        Value top;
        skipWhitespace();
        if (!value(top, 1)) return std::nullopt;
        skipWhitespace();
        if (at_ != text_.size()) return std::nullopt;
        return top;
    }

  private:
    bool atEnd() const { return at_ == text_.size(); }
    char current() const { return text_[at_]; }

    void skipWhitespace() {
        while (!atEnd() &&
               (current() == ' ' || current() == '\t' || current() == '\n' || current() == '\r'))
            ++at_;
    }

    bool literal(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    // A value whose first byte is at the cursor, on nesting level `level`.
    bool value(Value& out, int level) {
        if (atEnd()) return false;
        switch (current()) {
            case '{':
                return object(out, level);
            case '[':
                return array(out, level);
            case '"':
                out.Type = Value::Kind::String;
                return string(out.Text);
            case 't':
                out.Type = Value::Kind::Boolean;
                out.Truth = true;
                return literal("true");
            case 'f':
                out.Type = Value::Kind::Boolean;
                return literal("false");
            case 'n':
                out.Type = Value::Kind::Null;
                return literal("null");
            default:
                out.Type = Value::Kind::Number;
                return number(out.Text);
        }
    }

    bool object(Value& out, int level) {
        if (level > kMaxLevels) return false;
        out.Type = Value::Kind::Object;
        ++at_;  // {
        skipWhitespace();
        if (!atEnd() && current() == '}') {
            ++at_;
            return true;
        }
        for (;;) {
            skipWhitespace();
            Member member;
            if (atEnd() || current() != '"' || !string(member.Key)) return false;
            skipWhitespace();
            if (atEnd() || current() != ':') return false;
            ++at_;
            skipWhitespace();
            if (!value(member.Item, level + 1)) return false;
            out.Members.push_back(std::move(member));
            skipWhitespace();
            if (atEnd()) return false;
            if (current() == '}') {
                ++at_;
                return true;
            }
            if (current() != ',') return false;
            ++at_;
        }
    }

    bool array(Value& out, int level) {
        if (level > kMaxLevels) return false;
        out.Type = Value::Kind::Array;
        ++at_;  // [
        skipWhitespace();
        if (!atEnd() && current() == ']') {
            ++at_;
            return true;
        }
        for (;;) {
            skipWhitespace();
            out.Items.emplace_back();
            if (!value(out.Items.back(), level + 1)) return false;
            skipWhitespace();
            if (atEnd()) return false;
            if (current() == ']') {
                ++at_;
                return true;
            }
            if (current() != ',') return false;
            ++at_;
        }
    }

    static bool isDigit(char c) { return c >= '0' && c <= '9'; }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, kept as written.
    bool number(std::string& out) {
        const std::size_t start = at_;
        const auto digits = [&] {
            const std::size_t first = at_;
            while (!atEnd() && isDigit(current())) ++at_;
            return at_ > first;
        };
        if (!atEnd() && current() == '-') ++at_;
        if (atEnd() || !isDigit(current())) return false;
        if (current() == '0') {
            ++at_;
        } else {
            digits();
        }
        if (!atEnd() && current() == '.') {
            ++at_;
            if (!digits()) return false;
        }
        if (!atEnd() && (current() == 'e' || current() == 'E')) {
            ++at_;
            if (!atEnd() && (current() == '+' || current() == '-')) ++at_;
            if (!digits()) return false;
        }
        out = text_.substr(start, at_ - start);
        return true;
    }

    // Four hexadecimal digits at `at`, or -1.
    long hexAt(std::size_t at) const {
        if (at + 4 > text_.size()) return -1;
        long value = 0;
        for (std::size_t i = at; i < at + 4; ++i) {
            const char c = text_[i];
            int digit = 0;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            } else {
                return -1;
            }
            value = value * 16 + digit;
        }
        return value;
    }

    // The escape whose backslash is at the cursor.
    bool escape(std::string& out) {
        if (at_ + 1 >= text_.size()) return false;
        const char letter = text_[at_ + 1];
        at_ += 2;
        switch (letter) {
            case '"':
                out += '"';
                return true;
            case '\\':
                out += '\\';
                return true;
            case '/':
                out += '/';
                return true;
            case 'b':
                out += '\b';
                return true;
            case 'f':
                out += '\f';
                return true;
            case 'n':
                out += '\n';
                return true;
            case 'r':
                out += '\r';
                return true;
            case 't':
                out += '\t';
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        const long unit = hexAt(at_);
        if (unit < 0) return false;
        at_ += 4;
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        if (!high && !low) {
            appendUtf8(out, static_cast<char32_t>(unit));
            return true;
        }
        // A high surrogate pairs with a low one escaped right after it; any other surrogate
        // stands for U+FFFD, and what follows it is read on its own.
        if (high && text_.substr(at_, 2) == "\\u") {
            const long next = hexAt(at_ + 2);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                at_ += 6;
                appendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                    (static_cast<char32_t>(next) - 0xDC00));
                return true;
            }
        }
        out += kReplacement;
        return true;
    }

    // The string whose opening quote is at the cursor, unescaped, each byte at which no
    // well-formed UTF-8 sequence starts replaced by U+FFFD.
    bool string(std::string& out) {
        ++at_;  // "
        for (;;) {
            if (atEnd()) return false;
            const auto c = static_cast<unsigned char>(current());
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c == '\\') {
                if (!escape(out)) return false;
                continue;
            }
            if (c < 0x20) return false;
            const std::size_t length = wellFormedSequence(text_.substr(at_));
            if (length == 0) {
                out += kReplacement;
                ++at_;
            } else {
                out += text_.substr(at_, length);
                at_ += length;
            }
        }
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Keys

// The code points of well-formed UTF-8 (as every unescaped key is).
std::u32string codePoints(std::string_view text) {
    std::u32string out;
    while (!text.empty()) {
        const auto b0 = static_cast<unsigned char>(text[0]);
        const std::size_t length = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? b0 : b0 & (0x7F >> length);
        for (std::size_t i = 1; i < length; ++i)
            c = c << 6 | (static_cast<unsigned char>(text[i]) & 0x3F);
        out += c;
        text.remove_prefix(length);
    }
    return out;
}

// Simple case folding as far as it matters for ASCII field keys: the only characters whose simple
// folding is an ASCII letter are the ASCII letters, U+017F LATIN SMALL LETTER LONG S (s) and
// U+212A KELVIN SIGN (k).
char32_t folded(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A' + 'a';
    if (c == 0x017F) return 's';
    if (c == 0x212A) return 'k';
    return c;
}

bool foldedEqual(std::string_view key, std::string_view fieldKey) {
    std::u32string a = codePoints(key);
    std::u32string b = codePoints(fieldKey);
    for (char32_t& c : a) c = folded(c);
    for (char32_t& c : b) c = folded(c);
    return a == b;
}

// The field a key fills, by its index in `fieldKeys`: the one it equals, else the one it equals
// under simple case folding; fieldKeys.size() when none.
template <std::size_t N>
std::size_t fieldFor(std::string_view key, const std::array<std::string_view, N>& fieldKeys) {
    for (std::size_t i = 0; i < N; ++i)
        if (key == fieldKeys[i]) return i;
    for (std::size_t i = 0; i < N; ++i)
        if (foldedEqual(key, fieldKeys[i])) return i;
    return N;
}

// ---------------------------------------------------------------------------------------------
// Fields. Each takes its own type or null (which leaves it as it is); anything else fails.

bool readText(const Value& value, std::string& field) {
    if (value.Type == Value::Kind::Null) return true;
    if (value.Type != Value::Kind::String) return false;
    field = value.Text;
    return true;
}

bool readBoolean(const Value& value, bool& field) {
    if (value.Type == Value::Kind::Null) return true;
    if (value.Type != Value::Kind::Boolean) return false;
    field = value.Truth;
    return true;
}

// A number without fraction or exponent that fits a signed 64-bit integer.
bool readInteger(const Value& value, std::int64_t& field) {
    if (value.Type == Value::Kind::Null) return true;
    if (value.Type != Value::Kind::Number) return false;
    std::string_view digits = value.Text;
    if (digits.find_first_of(".eE") != std::string_view::npos) return false;
    const bool negative = digits.starts_with('-');
    if (negative) digits.remove_prefix(1);
    // Summed as a negative number, which reaches one further than a positive one.
    std::int64_t sum = 0;
    constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::min();
    for (char c : digits) {
        const int digit = c - '0';
        if (sum < (kLowest + digit) / 10) return false;
        sum = sum * 10 - digit;
    }
    if (!negative) {
        if (sum == kLowest) return false;
        sum = -sum;
    }
    field = sum;
    return true;
}

constexpr std::array<std::string_view, 9> kGatewayKeys = {
    "id", "country", "city", "flag", "host", "endpoint", "basePingMs", "supportsTor", "status"};

bool readGateway(const Value& object, Gateway& gateway) {
    for (const Member& member : object.Members) {
        const Value& v = member.Item;
        bool ok = true;
        switch (fieldFor(member.Key, kGatewayKeys)) {
            case 0:
                ok = readText(v, gateway.ID);
                break;
            case 1:
                ok = readText(v, gateway.Country);
                break;
            case 2:
                ok = readText(v, gateway.City);
                break;
            case 3:
                ok = readText(v, gateway.Flag);
                break;
            case 4:
                ok = readText(v, gateway.Host);
                break;
            case 5:
                ok = readText(v, gateway.Endpoint);
                break;
            case 6:
                ok = readInteger(v, gateway.BasePingMs);
                break;
            case 7:
                ok = readBoolean(v, gateway.SupportsTor);
                break;
            case 8:
                ok = readText(v, gateway.Status);
                break;
            default:
                break;  // matches no field: skipped, whatever it holds
        }
        if (!ok) return false;
    }
    return true;
}

// An array of objects and nulls, read over the gateways already in the list position by
// position; the list ends as long as the array. Null empties the list.
bool readServers(const Value& value, std::vector<Gateway>& servers) {
    if (value.Type == Value::Kind::Null) {
        servers.clear();
        return true;
    }
    if (value.Type != Value::Kind::Array) return false;
    for (std::size_t i = 0; i < value.Items.size(); ++i) {
        const Value& item = value.Items[i];
        if (i == servers.size()) servers.emplace_back();
        if (item.Type == Value::Kind::Null) continue;  // the gateway there stays as it is
        if (item.Type != Value::Kind::Object || !readGateway(item, servers[i])) return false;
    }
    // What a longer earlier array left past this one's end is gone; an array after this one
    // finds those positions empty.
    servers.resize(value.Items.size());
    return true;
}

constexpr std::array<std::string_view, 2> kTopKeys = {"count", "servers"};

std::optional<Directory> readHere(std::string_view body) {
    const std::optional<Value> document = Parser(body).document();
    if (!document) return std::nullopt;
    Directory directory;
    if (document->Type == Value::Kind::Null) return directory;
    if (document->Type != Value::Kind::Object) return std::nullopt;
    for (const Member& member : document->Members) {
        bool ok = true;
        switch (fieldFor(member.Key, kTopKeys)) {
            case 0:
                ok = readInteger(member.Item, directory.Count);
                break;
            case 1:
                ok = readServers(member.Item, directory.Servers);
                break;
            default:
                break;
        }
        if (!ok) return std::nullopt;
    }
    return directory;
}

}  // namespace

// The descent takes two calls a level, and the sanitizers make each frame large: 10000 levels
// need more than the 8 MiB a main thread has, and taking the tree apart recurses as deep. A body
// that may be that deep is read on a thread with a stack big enough for any depth the rules allow.
std::optional<Directory> readDirectory(std::string_view body) {
    const auto containers =
        std::count_if(body.begin(), body.end(), [](char c) { return c == '[' || c == '{'; });
    if (containers < 1000) return readHere(body);
    struct Work {
        std::string_view Body;
        std::optional<Directory> Result;
    } work{body, std::nullopt};
    const auto run = [](void* argument) -> void* {
        auto& w = *static_cast<Work*>(argument);
        w.Result = readHere(w.Body);
        return nullptr;
    };
    pthread_attr_t attributes;
    pthread_t thread;
    if (pthread_attr_init(&attributes) != 0 ||
        pthread_attr_setstacksize(&attributes, std::size_t{64} << 20) != 0 ||
        pthread_create(&thread, &attributes, run, &work) != 0)
        std::abort();
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
    return work.Result;
}

}  // namespace reference
