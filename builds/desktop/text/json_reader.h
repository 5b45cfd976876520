// Reads a JSON document in one pass straight into compact records described by field tables.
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
//  - arrays and objects nest at most kMaxDepth deep, skipped values included;
//  - an array of records, with its texts, takes at most the budget of its storage, or the read
//    fails.
// Nothing recurses with the input: skipped values are walked with an explicit stack, and the
// records themselves nest only as deep as their layouts do.
//
// The records of an array and their texts are kept in one block (text/record_storage.h), the
// texts unescaped straight into it.
//
// The bytes may arrive in pieces (Source): the reader asks for more only where it reaches the end
// of what it has, no record points into them, and what it still needs may move when they come:
// every position it holds is re-based then.
#pragma once

#include <array>
#include <bit>
#include <bitset>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "text/ascii.h"
#include "text/record_storage.h"
#include "text/short_bytes.h"

namespace json {

// The top-level value counts as the first level.
inline constexpr int kMaxDepth = 10000;

// Where the reader gets bytes that arrive in pieces.
class Source {
  public:
    // Where the bytes the reader still needs are after a refill: from Keep to End.
    struct Bytes {
        const char* Keep;
        const char* End;
    };
    // Called when the reader has used every byte before `end`, the end of what it has: makes more
    // bytes available after them. The reader will not read bytes before `keep` again, so those
    // from `keep` to `end` are all that must stay, and they may move, to make room: the answer
    // says where they begin now and where the bytes end. No more will come when End - Keep is
    // still end - keep.
    virtual Bytes more(const char* end, const char* keep) = 0;

  protected:
    ~Source() = default;
};

// The kinds of field, each naming the JSON values it takes besides null.
// A string, held as UTF-8. A text that recurs from record to record (a country, a status) is
// looked up among the texts kept recently and kept once; any other (an identifier, an address) is
// kept as it comes, since looking it up would cost every record and find nothing.
struct TextKind {
    bool Recurs = false;
};
struct IntegerKind {};  // a number without fraction or exponent that fits a signed 64-bit integer
struct BooleanKind {};  // true or false
template <class ElementLayout>
struct ArrayKind {  // an array of objects or nulls, each object read by ElementLayout
    const ElementLayout* Elements;
};

inline constexpr TextKind kText;
inline constexpr TextKind kRecurringText{.Recurs = true};
inline constexpr IntegerKind kInteger;
inline constexpr BooleanKind kBoolean;

template <class Record, class Member, class Kind>
struct Field {
    using KindType = Kind;
    std::string_view Key;
    Member Record::*Target;
    Kind Type;
};

// A field key as a compact document writes it: `"key":` at the start of an object, `,"key":`
// after another member. Both forms are kept as two words and a mask of the bytes they cover, so
// that the reader finds the separator, the key and the colon with one wide compare where the
// document lists its keys in the order of the field table.
struct KeyToken {
    // [0] after another member, [1] first in its object; each a 16-byte run as loaded from memory
    // on this machine (byte i of the run is byte i of the pair of words as stored).
    std::uint64_t Words[2][2] = {};
    std::uint64_t Masks[2][2] = {};
    std::uint8_t Lengths[2] = {};  // bytes each form takes; 0 when the key is too long for one
};

template <class Record, class... Fields>
struct Layout {
    std::tuple<Fields...> Entries;
    std::array<std::string_view, sizeof...(Fields)> Keys;
    std::array<KeyToken, sizeof...(Fields)> Tokens;
};

namespace detail {

template <class Kind>
inline constexpr bool kIsArray = false;
template <class ElementLayout>
inline constexpr bool kIsArray<ArrayKind<ElementLayout>> = true;

template <class Member, class Record>
concept HoldsRecordsOf = requires(Member& member) {
    { recordsOf(member) } -> std::same_as<Records<Record>&>;
};

template <class Member, class Kind>
inline constexpr bool kFits = false;
template <>
inline constexpr bool kFits<Text, TextKind> = true;
template <>
inline constexpr bool kFits<std::int64_t, IntegerKind> = true;
template <>
inline constexpr bool kFits<bool, BooleanKind> = true;
template <class Member, class Record, class... Fields>
inline constexpr bool kFits<Member, ArrayKind<Layout<Record, Fields...>>> =
    HoldsRecordsOf<Member, Record>;

}  // namespace detail

// Keys written with escapes are unescaped into a buffer of this size; any key that long matches
// no field, so field keys are kept short enough for their folded forms (up to three bytes a
// letter) to fit well within it.
inline constexpr std::size_t kKeyRoom = 256;

template <class Record, class Member, class Kind>
consteval Field<Record, Member, Kind> field(std::string_view key, Member Record::*target,
                                            Kind kind) {
    static_assert(detail::kFits<Member, Kind>, "the kind does not fit the member's type");
    // Case folding is done for the few characters that fold onto ASCII, so keys must be ASCII.
    if (!ascii::isAscii(key)) throw "field keys must be ASCII";
    // A key is looked for in the document as it is written, which needs no escapes.
    for (char c : key)
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
            throw "field keys must need no escapes";
    if (key.size() * 3 >= kKeyRoom) throw "field keys must be short";
    return {key, target, kind};
}

namespace detail {

// The byte at `index` (0 to 15) of a 16-byte run placed in two words as memory holds them.
constexpr void placeByte(std::uint64_t (&words)[2], std::size_t index, unsigned char byte) {
    const std::size_t shift =
        std::endian::native == std::endian::little ? (index % 8) * 8 : (7 - index % 8) * 8;
    words[index / 8] |= std::uint64_t{byte} << shift;
}

constexpr KeyToken keyToken(std::string_view key) {
    KeyToken token;
    // Both forms must fit one 16-byte compare: `,"` + key + `":`.
    if (key.size() + 4 > 16) return token;
    for (int form = 0; form < 2; ++form) {
        char bytes[16] = {};
        std::size_t length = 0;
        if (form == 0) bytes[length++] = ',';
        bytes[length++] = '"';
        for (char c : key) bytes[length++] = c;
        bytes[length++] = '"';
        bytes[length++] = ':';
        for (std::size_t i = 0; i < length; ++i) {
            placeByte(token.Words[form], i, static_cast<unsigned char>(bytes[i]));
            placeByte(token.Masks[form], i, 0xFF);
        }
        token.Lengths[form] = static_cast<std::uint8_t>(length);
    }
    return token;
}

}  // namespace detail

template <class Record, class... Members, class... Kinds>
consteval Layout<Record, Field<Record, Members, Kinds>...> layout(
    Field<Record, Members, Kinds>... fields) {
    Layout<Record, Field<Record, Members, Kinds>...> result{
        {fields...}, {fields.Key...}, {detail::keyToken(fields.Key)...}};
    for (std::size_t i = 0; i < result.Keys.size(); ++i)
        for (std::size_t j = i + 1; j < result.Keys.size(); ++j)
            if (result.Keys[i] == result.Keys[j]) throw "two fields share a key";
    return result;
}

// An array field read by `elements`. A record in an array holds no array of its own: each array
// has its own block, which one per element would multiply.
template <class Record, class... Fields>
constexpr ArrayKind<Layout<Record, Fields...>> arrayOf(const Layout<Record, Fields...>& elements) {
    static_assert(!(detail::kIsArray<typename Fields::KindType> || ...),
                  "records in an array hold no arrays");
    return {&elements};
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
    // `text` is the document, or its first piece when `rest` gives the others.
    explicit Reader(std::string_view text, Source* rest = nullptr)
        : pos_(text.data()), end_(text.data() + text.size()), source_(rest) {}

    enum class Step { Item, End, Fail };

    // The first byte of the next value after whitespace, or 0 at the end of the text.
    char peek() {
        skipWhitespace();
        return pos_ < end_ ? *pos_ : '\0';
    }
    // Whether only whitespace is left.
    bool atEnd() {
        skipWhitespace();
        return pos_ == end_;
    }

    // Where readText keeps texts from here on: the storage of the records being read. False when
    // it has no block and none can be had.
    bool keepTextsIn(Storage& storage) {
        texts_ = &storage;
        return storage.ensureBlock();
    }

    // Each reads the value at the cursor, which must be of its type; false on any error.
    // `recurs`: the text is looked up among those kept recently (TextKind).
    bool readText(Text& out, bool recurs);
    bool readInteger(std::int64_t& out);
    bool readBoolean(bool& out);
    bool readNull();
    bool skipValue();

    // Objects: beginObject consumes '{' one level deeper; nextKey then gives each key with the
    // cursor on its value, and End once the closing '}' is consumed. The key stays valid until
    // the next call. When the key is written exactly as `likely` (a key that needs no escapes),
    // `key` is `likely` itself, same bytes, found without a scan.
    bool beginObject();
    Step nextKey(std::string_view& key, std::string_view likely = {});
    // The two common cases of nextKey, inline and with one compare each; when either is false,
    // nothing is consumed and nextKey reads what is there. takeKey: the key of `token` comes
    // next, written as the token has it, right at the cursor (no whitespace); it and its colon
    // are consumed. takeObjectEnd: the closing '}' is right at the cursor; it is consumed.
    bool takeKey(const KeyToken& token) {
        const int form = first_ ? 1 : 0;
        const std::size_t length = token.Lengths[form];
        // A token is compared 16 bytes at once, so only where 16 bytes are there to load.
        if (length == 0 || end_ - pos_ < 16) return false;
        const std::uint64_t differ =
            ((shortbytes::load64(pos_) ^ token.Words[form][0]) & token.Masks[form][0]) |
            ((shortbytes::load64(pos_ + 8) ^ token.Words[form][1]) & token.Masks[form][1]);
        if (differ != 0) return false;
        pos_ += length;
        first_ = false;
        return true;
    }
    bool takeObjectEnd() {
        if (pos_ == end_ || *pos_ != '}') return false;
        ++pos_;
        --depth_;
        first_ = false;
        return true;
    }
    // Arrays the same way: nextElement leaves the cursor on each element's value.
    bool beginArray();
    Step nextElement();

  private:
    // Whitespace, asking for more at the end of the bytes; `keep` is the first byte still needed
    // (the cursor when null), and stays so: it follows the bytes if they move.
    void skipWhitespace(const char*& keep) {
        const char* p = pos_;
        while (p < end_ && ascii::isSpace(*p)) ++p;
        pos_ = p;
        if (p == end_) skipWhitespaceInMore(keep);
    }
    void skipWhitespace() {
        const char* keep = nullptr;
        skipWhitespace(keep);
    }
    void skipWhitespaceInMore(const char*& keep);
    // Whether there is a byte at `p`, asking for more when `p` is the end.
    bool have(const char*& p) { return p < end_ || more(p); }
    // Whether there are `n` bytes from `p` on, asking for more as long as there are not.
    bool have(const char*& p, std::size_t n) {
        while (static_cast<std::size_t>(end_ - p) < n)
            if (!more(p)) return false;
        return true;
    }
    // Asks the source for bytes after end_; false when there are no more. Everything before
    // `keep` may go, and the bytes from it on may move: `keep`, the cursor and the end follow
    // them. A cursor before `keep` (in a token being read) is left at it, to be set again.
    bool more(const char*& keep);

    bool deeper();
    bool enter();
    Step afterItem(char close);
    bool readKey(std::string_view& key);
    bool readEscapedKey(std::string_view& key);
    // The rest of the string at the cursor into `sink`. Its bytes before `run` are in the sink
    // already; those from `run` up to `p` are known to be plain (no quote, backslash, control or
    // non-ASCII byte) and are not.
    template <class Sink>
    bool readString(Sink& sink, const char* run, const char* p);
    template <class Sink>
    const char* unescape(const char* p, Sink& sink);
    bool skipString();
    bool skipNumber();
    bool skipLiteral(std::string_view word);

    const char* pos_;
    const char* end_;
    Source* source_;
    Storage* texts_ = nullptr;
    int depth_ = 0;
    // After beginObject or beginArray, until the first item: no comma is expected yet.
    bool first_ = false;
    char keyBuffer_[kKeyRoom];  // only for keys written with escapes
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

inline bool readField(Reader& reader, Text& target, TextKind kind) {
    switch (reader.peek()) {
        case '"':
            return reader.readText(target, kind.Recurs);
        case 'n':
            return reader.readNull();
        default:
            return false;
    }
}

inline bool readField(Reader& reader, std::int64_t& target, IntegerKind) {
    const char c = reader.peek();
    if (c == 'n') return reader.readNull();
    return (c == '-' || ascii::isDigit(c)) && reader.readInteger(target);
}

inline bool readField(Reader& reader, bool& target, BooleanKind) {
    const char c = reader.peek();
    if (c == 'n') return reader.readNull();
    return (c == 't' || c == 'f') && reader.readBoolean(target);
}

template <class Member, class ElementLayout>
bool readField(Reader& reader, Member& member, ArrayKind<ElementLayout> kind) {
    auto& items = recordsOf(member);
    if (reader.peek() == 'n') {
        items.clear();
        return reader.readNull();
    }
    if (!reader.beginArray()) return false;
    // Arrays of records do not nest, so the texts read from here on are all this array's.
    if (!reader.keepTextsIn(items.storage())) return false;
    std::size_t count = 0;
    for (;;) {
        const Reader::Step step = reader.nextElement();
        if (step == Reader::Step::Fail) return false;
        if (step == Reader::Step::End) break;
        // Each element is read into a copy and stored once read: the storage may move while its
        // texts are written, so nothing holds on to a record in it meanwhile.
        using Record = std::remove_reference_t<decltype(items[0])>;
        Record item = count < items.size() ? items[count] : Record{};
        if (!readObjectOrNull(reader, item, *kind.Elements)) return false;
        if (count < items.size()) {
            items[count] = item;
        } else if (!items.append(item)) {
            return false;
        }
        ++count;
    }
    // Positions past the end of this array are gone; a later array starts them afresh.
    items.truncate(count);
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

namespace detail {

// Reads the fields from `at` on, in table order, for as long as each key comes next written
// exactly as its token has it; `at` is left on the first that does not (count after the last).
// False when a value fails to read. The fields are unrolled here, each read where its index is
// known at compile time: in a document that lists its keys as the table does, all of them.
template <class Record, class... Fields, std::size_t... I>
bool readInOrder(Reader& reader, Record& record, const Layout<Record, Fields...>& layout,
                 std::size_t& at, std::index_sequence<I...>) {
    bool ok = true;
    // Each term goes on to the next while its field is before `at` or is read here.
    ((I < at || (reader.takeKey(layout.Tokens[I]) &&
                 (ok = readField(reader, record.*std::get<I>(layout.Entries).Target,
                                 std::get<I>(layout.Entries).Type)) &&
                 (at = I + 1, true))) &&
     ...);
    return ok;
}

}  // namespace detail

// Reads the object at the cursor into `record`, over the values it already holds.
template <class Record, class... Fields>
bool readObject(Reader& reader, Record& record, const Layout<Record, Fields...>& layout) {
    constexpr std::size_t count = sizeof...(Fields);
    constexpr auto fields = std::make_index_sequence<count>{};
    if (!reader.beginObject()) return false;
    // The field the next key most likely fills: the one after the last filled.
    std::size_t hint = 0;
    std::string_view key;
    for (;;) {
        // Most keys come where the table expects them, written compactly.
        if (!detail::readInOrder(reader, record, layout, hint, fields)) return false;
        if (hint == count) hint = 0;
        if (reader.takeObjectEnd()) return true;
        // Anything else: a key out of order, one to skip, whitespace, escapes.
        const Reader::Step step = reader.nextKey(key, layout.Keys[hint]);
        if (step == Reader::Step::Fail) return false;
        if (step == Reader::Step::End) return true;
        const std::size_t index = key.data() == layout.Keys[hint].data()
                                      ? hint
                                      : matchKey(key, layout.Keys.data(), count, hint);
        if (index == count) {
            if (!reader.skipValue()) return false;
            continue;
        }
        if (!detail::readFieldAt(reader, record, layout, index, fields)) return false;
        hint = index + 1 == count ? 0 : index + 1;
    }
}

// Reads a whole document whose top level is an object of `layout`, or null (which leaves the
// record as it is): `first` and then what `rest` gives, when it is not null. False when the text
// breaks any reading rule or a budget; the record is then partly filled and must not be used.
// Texts are kept with the records of an array, so the top level holds none of its own.
template <class Record, class... Fields>
bool readDocument(std::string_view first, Source* rest, Record& record,
                  const Layout<Record, Fields...>& layout) {
    static_assert(!(std::is_same_v<typename Fields::KindType, TextKind> || ...),
                  "texts belong to the records of an array");
    Reader reader(first, rest);
    return readObjectOrNull(reader, record, layout) && reader.atEnd();
}

template <class Record, class... Fields>
bool readDocument(std::string_view text, Record& record, const Layout<Record, Fields...>& layout) {
    return readDocument(text, nullptr, record, layout);
}

}  // namespace json
