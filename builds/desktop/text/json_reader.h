// Reads a JSON document in one pass straight into plain records described by field tables.
//
// A record layout is a table of (key, member, kind). The reader knows JSON and the reading rules
// and nothing of what the records mean:
//  - exactly one value, with only JSON whitespace around it; the top level is an object or null;
//  - a key fills the field whose key it equals, else the one it equals under simple case folding;
//    keys that match no field are skipped whatever their value;
//  - null leaves a text, integer or boolean field unchanged, and empties an array field;
//  - every value must have its field's type, or the whole read fails;
//  - an array of records is read over the elements already there, position by position, and
//    ends up exactly as long as the array read last;
//  - arrays and objects nest at most kMaxDepth deep, skipped values included.
// Nothing recurses with the input: skipped values are walked with an explicit stack, and the
// records themselves nest only as deep as their layouts do.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace json {

// The top-level value counts as the first level.
inline constexpr int kMaxDepth = 10000;

// The kinds of field, each naming the JSON values it takes besides null.
struct TextKind {};     // a string, held as UTF-8
struct IntegerKind {};  // a number without fraction or exponent that fits a signed 64-bit integer
struct BooleanKind {};  // true or false
template <class ElementLayout>
struct ArrayKind {  // an array of objects or nulls, each object read by ElementLayout
    const ElementLayout* Elements;
};

inline constexpr TextKind kText;
inline constexpr IntegerKind kInteger;
inline constexpr BooleanKind kBoolean;
template <class ElementLayout>
constexpr ArrayKind<ElementLayout> arrayOf(const ElementLayout& elements) {
    return {&elements};
}

template <class Record, class Member, class Kind>
struct Field {
    std::string_view Key;
    Member Record::*Target;
    Kind Type;
};

template <class Record, class... Fields>
struct Layout {
    std::tuple<Fields...> Entries;
    std::array<std::string_view, sizeof...(Fields)> Keys;
};

namespace detail {

template <class Member, class Kind>
inline constexpr bool kFits = false;
template <>
inline constexpr bool kFits<std::string, TextKind> = true;
template <>
inline constexpr bool kFits<std::int64_t, IntegerKind> = true;
template <>
inline constexpr bool kFits<bool, BooleanKind> = true;
template <class Element, class Record, class... Fields>
inline constexpr bool kFits<std::vector<Element>, ArrayKind<Layout<Record, Fields...>>> =
    std::is_same_v<Element, Record>;

consteval bool isAscii(std::string_view key) {
    for (char c : key)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace detail

template <class Record, class Member, class Kind>
consteval Field<Record, Member, Kind> field(std::string_view key, Member Record::*target,
                                            Kind kind) {
    static_assert(detail::kFits<Member, Kind>, "the kind does not fit the member's type");
    // Case folding is done for the few characters that fold onto ASCII, so keys must be ASCII.
    if (!detail::isAscii(key)) throw "field keys must be ASCII";
    return {key, target, kind};
}

template <class Record, class... Members, class... Kinds>
consteval Layout<Record, Field<Record, Members, Kinds>...> layout(
    Field<Record, Members, Kinds>... fields) {
    Layout<Record, Field<Record, Members, Kinds>...> result{{fields...}, {fields.Key...}};
    for (std::size_t i = 0; i < result.Keys.size(); ++i)
        for (std::size_t j = i + 1; j < result.Keys.size(); ++j)
            if (result.Keys[i] == result.Keys[j]) throw "two fields share a key";
    return result;
}

// The field a key fills: the one whose key it equals, else the one whose key it equals under
// simple case folding, else keys.size(). `hint` is tried first, since documents usually list
// keys in the same order in every object.
std::size_t matchKey(std::string_view key, const std::string_view* keys, std::size_t count,
                     std::size_t hint);

// Whether `key` equals the ASCII `fieldKey` under simple Unicode case folding.
bool foldedEquals(std::string_view key, std::string_view fieldKey);

// The cursor over the document. The record glue below drives it; it can also be used alone.
class Reader {
  public:
    explicit Reader(std::string_view text) : pos_(text.data()), end_(text.data() + text.size()) {}

    enum class Step { Item, End, Fail };

    // The first byte of the next value after whitespace, or 0 at the end of the text.
    char peek() {
        skipWhitespace();
        return pos_ < end_ ? *pos_ : '\0';
    }
    // Whether only whitespace is left.
    bool atEnd() { return peek() == '\0' && pos_ == end_; }

    // Each reads the value at the cursor, which must be of its type; false on any error.
    bool readText(std::string& out);
    bool readInteger(std::int64_t& out);
    bool readBoolean(bool& out);
    bool readNull();
    bool skipValue();

    // Objects: beginObject consumes '{' one level deeper; nextKey then gives each key with the
    // cursor on its value, and End once the closing '}' is consumed. The key stays valid until
    // the next call.
    bool beginObject();
    Step nextKey(std::string_view& key);
    // Arrays the same way: nextElement leaves the cursor on each element's value.
    bool beginArray();
    Step nextElement();

  private:
    void skipWhitespace() {
        while (pos_ < end_ && isWhitespace(*pos_)) ++pos_;
    }
    static bool isWhitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
    bool deeper();
    bool enter();
    Step afterItem(char close);
    bool readKey(std::string_view& key);
    bool skipString();
    bool skipNumber();
    bool skipLiteral(std::string_view word);

    const char* pos_;
    const char* end_;
    int depth_ = 0;
    // After beginObject or beginArray, until the first item: no comma is expected yet.
    bool first_ = false;
    std::string keyScratch_;  // only for keys written with escapes
    // For skipped containers, whether each open level is an object; indexed by depth.
    std::bitset<kMaxDepth + 1> inObject_;
};

template <class Record, class... Fields>
bool readObject(Reader& reader, Record& record, const Layout<Record, Fields...>& layout);

// An object read over `record`, or a null that leaves it as it is; any other value fails.
template <class Record, class... Fields>
bool readObjectOrNull(Reader& reader, Record& record, const Layout<Record, Fields...>& layout) {
    switch (reader.peek()) {
        case '{':
            return readObject(reader, record, layout);
        case 'n':
            return reader.readNull();
        default:
            return false;
    }
}

namespace detail {

inline bool readField(Reader& reader, std::string& target, TextKind) {
    switch (reader.peek()) {
        case '"':
            return reader.readText(target);
        case 'n':
            return reader.readNull();
        default:
            return false;
    }
}

inline bool readField(Reader& reader, std::int64_t& target, IntegerKind) {
    const char c = reader.peek();
    if (c == 'n') return reader.readNull();
    return (c == '-' || (c >= '0' && c <= '9')) && reader.readInteger(target);
}

inline bool readField(Reader& reader, bool& target, BooleanKind) {
    const char c = reader.peek();
    if (c == 'n') return reader.readNull();
    return (c == 't' || c == 'f') && reader.readBoolean(target);
}

template <class Element, class ElementLayout>
bool readField(Reader& reader, std::vector<Element>& items, ArrayKind<ElementLayout> kind) {
    const char c = reader.peek();
    if (c == 'n') {
        items.clear();
        return reader.readNull();
    }
    if (!reader.beginArray()) return false;
    std::size_t count = 0;
    for (;;) {
        const Reader::Step step = reader.nextElement();
        if (step == Reader::Step::Fail) return false;
        if (step == Reader::Step::End) break;
        if (count == items.size()) items.emplace_back();
        if (!readObjectOrNull(reader, items[count++], *kind.Elements)) return false;
    }
    // Positions past the end of this array are gone; a later array starts them afresh.
    items.erase(items.begin() + static_cast<std::ptrdiff_t>(count), items.end());
    return true;
}

// Reads the value at the cursor into the field at `index` of the layout. Each field has its own
// member type, so the index picks a tuple element; the fold stops at the one that matches.
template <class Record, class... Fields, std::size_t... I>
bool readFieldAt(Reader& reader, Record& record, const Layout<Record, Fields...>& layout,
                 std::size_t index, std::index_sequence<I...>) {
    bool ok = false;
    ((index == I ? (ok = readField(reader, record.*std::get<I>(layout.Entries).Target,
                                   std::get<I>(layout.Entries).Type))
                 : false) ||
     ...);
    return ok;
}

}  // namespace detail

// Reads the object at the cursor into `record`, over the values it already holds.
template <class Record, class... Fields>
bool readObject(Reader& reader, Record& record, const Layout<Record, Fields...>& layout) {
    constexpr std::size_t count = sizeof...(Fields);
    if (!reader.beginObject()) return false;
    std::size_t hint = 0;
    std::string_view key;
    for (;;) {
        const Reader::Step step = reader.nextKey(key);
        if (step == Reader::Step::Fail) return false;
        if (step == Reader::Step::End) return true;
        const std::size_t index = matchKey(key, layout.Keys.data(), count, hint);
        if (index == count) {
            if (!reader.skipValue()) return false;
            continue;
        }
        if (!detail::readFieldAt(reader, record, layout, index, std::make_index_sequence<count>{}))
            return false;
        hint = index + 1 == count ? 0 : index + 1;
    }
}

// Reads a whole document whose top level is an object of `layout`, or null (which leaves the
// record as it is). False when the text breaks any reading rule; the record is then partly
// filled and must not be used.
template <class Record, class... Fields>
bool readDocument(std::string_view text, Record& record, const Layout<Record, Fields...>& layout) {
    Reader reader(text);
    return readObjectOrNull(reader, record, layout) && reader.atEnd();
}

}  // namespace json
