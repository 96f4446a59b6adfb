/*
 * Reads and writes bencode, the nested format of torrent files: strings as "<length>:<bytes>",
 * integers as "i<n>e", lists as "l...e" and dicts as "d...e". bdecode and bdecodeDict hand the
 * input to a Decoder, a recursive-descent reader that advances one position along the input and
 * stops at the first fault with an error. bdecode also returns how many bytes the value took,
 * leaving any trailing data to the caller. Nesting past kMaxBencodeDepth is refused, which bounds
 * the recursion. encodeInto writes a value back recursively, and the bfind helpers look up a key
 * and check its type.
 */
#include "torrent/bencode.h"

#include <charconv>
#include <limits>

#include "common/format.h"

namespace veltrano {

namespace {

// Decimal with an optional sign. Leading zeros and "-0" pass: the readers of
// these inputs accept them, and refusing them would refuse real torrents.
Result<int64_t> parseDecimal(std::string_view text) {
    // For "-12" the sign is taken, the digits "12" are checked, value goes 0, -1, -12 and stays
    // negative; for "+7" value is -7 and then 7.
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return fail(quote(text) + " is not a decimal number");
    for (const char c : digits) {
        if (c < '0' || c > '9') return fail(quote(text) + " is not a decimal number");
    }
    // Accumulated negatively, so that the most negative value fits.
    int64_t value = 0;
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    for (const char c : digits) {
        const int d = c - '0';
        // Each step needs value*10 - d >= kMin, that is value >= (kMin + d) / 10; division
        // truncates toward zero, which for this negative bound is rounding up, so the test is
        // exact.
        if (value < (kMin + d) / 10) return fail(quote(text) + " is out of range");
        value = value * 10 - d;
    }
    if (!negative) {
        // -9223372036854775808 fits only as a negative; without a '-' it is out of range, as its
        // positive exceeds int64_t's maximum.
        if (value == kMin) return fail(quote(text) + " is out of range");
        value = -value;
    }
    return value;
}

// Values are built in place through out-parameters: the tree is never
// moved through Result wrappers level by level, which also keeps GCC's
// uninitialised-use analysis of nested variants quiet.
class Decoder {
public:
    explicit Decoder(std::string_view data) : data_(data) {}

    // The value starting at pos_ into `out`; pos_ ends just after it. False
    // with error() set on failure.
    bool value(int depth, BValue& out) {
        if (pos_ >= data_.size()) return failWith("bencode: empty input");
        // Any first byte other than d, l or i is read as a string, whose length parse then rejects
        // a stray byte.
        switch (data_[pos_]) {
            case 'd':
                return dict(depth, out);
            case 'l':
                return list(depth, out);
            case 'i':
                return integer(out);
            default:
                return string(out);
        }
    }

    [[nodiscard]] size_t pos() const { return pos_; }
    [[nodiscard]] const Error& error() const { return error_; }

private:
    bool failWith(std::string message) {
        error_ = Error(std::move(message));
        return false;
    }

    bool dict(int depth, BValue& out) {
        if (depth >= kMaxBencodeDepth) return failWith("bencode: nested too deep");
        ++pos_;
        // out becomes an empty dict first and is filled in place as entries are read.
        out = BValue(BDict{});
        BDict& d = *out.asDict();
        for (;;) {
            if (pos_ >= data_.size()) return failWith("bencode: unterminated dict");
            if (data_[pos_] == 'e') break;
            BValue key;
            // Keys are read through value(), so a key of any other kind parses first and then
            // fails the string check.
            if (!value(depth + 1, key)) return false;
            const std::string* k = key.asString();
            if (!k) return failWith("bencode: dict key is not a string");
            // Checked before the value so that a key at the very end of the input reads as an
            // unterminated dict, not as empty input.
            if (pos_ >= data_.size()) return failWith("bencode: unterminated dict");
            // Creates the slot before filling it; a repeated key overwrites the earlier value, and
            // keys need not come in sorted order.
            BValue& slot = d[*k];
            if (!value(depth + 1, slot)) return false;
        }
        // Steps past the closing 'e'.
        ++pos_;
        return true;
    }

    bool list(int depth, BValue& out) {
        if (depth >= kMaxBencodeDepth) return failWith("bencode: nested too deep");
        ++pos_;
        out = BValue(BList{});
        BList& l = *out.asList();
        for (;;) {
            if (pos_ >= data_.size()) return failWith("bencode: unterminated list");
            if (data_[pos_] == 'e') break;
            // Each element is appended first and decoded straight into its place.
            if (!value(depth + 1, l.emplace_back())) return false;
        }
        ++pos_;
        return true;
    }

    bool integer(BValue& out) {
        // For "i-42e" at position 0, end is 4 and the text between is "-42"; "ie" gives an empty
        // text, which parseDecimal refuses.
        const size_t end = data_.find('e', pos_);
        if (end == std::string_view::npos) return failWith("bencode: unterminated integer");
        auto n = parseDecimal(data_.substr(pos_ + 1, end - pos_ - 1));
        if (!n) {
            error_ = Error::wrap("bencode: bad integer: ", n.error());
            return false;
        }
        pos_ = end + 1;
        out = BValue(*n);
        return true;
    }

    bool string(BValue& out) {
        const size_t colon = data_.find(':', pos_);
        if (colon == std::string_view::npos) return failWith("bencode: bad string (no colon)");
        auto n = parseDecimal(data_.substr(pos_, colon - pos_));
        // A sign or leading zeros pass here, so "+3:abc" and "-0:" are read; only a length below
        // zero is refused.
        if (!n || *n < 0) return failWith("bencode: bad string length");
        // Compared as a remainder, so that a huge length cannot overflow.
        const size_t left = data_.size() - colon - 1;
        // For "4:spam", colon is 1, 4 bytes are left, the length fits and pos_ moves to 6.
        if (static_cast<uint64_t>(*n) > left) return failWith("bencode: string overruns input");
        const auto len = static_cast<size_t>(*n);
        pos_ = colon + 1 + len;
        out = BValue(data_.substr(colon + 1, len));
        return true;
    }

    std::string_view data_;
    size_t pos_ = 0;
    Error error_;
};

// Integers are written by std::to_string, so decoding "i007e" and encoding it again gives "i7e"; a
// value of none of the four kinds writes nothing.
void encodeInto(std::string& out, const BValue& v) {
    if (const auto* s = v.asString()) {
        out += std::to_string(s->size());
        out += ':';
        out += *s;
    } else if (const auto* i = v.asInt()) {
        out += 'i';
        out += std::to_string(*i);
        out += 'e';
    } else if (const auto* l = v.asList()) {
        out += 'l';
        for (const auto& e : *l) encodeInto(out, e);
        out += 'e';
    } else if (const auto* d = v.asDict()) {
        out += 'd';
        // Entries are written in the order the BDict iterates them, each key as a length-prefixed
        // string.
        for (const auto& [k, e] : *d) {
            out += std::to_string(k.size());
            out += ':';
            out += k;
            encodeInto(out, e);
        }
        out += 'e';
    }
}

}  // namespace

// Null when the key is absent; the typed finders below also give null when the value is of another
// kind.
const BValue* bfind(const BDict& dict, std::string_view key) {
    const auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
}

const std::string* bfindString(const BDict& dict, std::string_view key) {
    const BValue* v = bfind(dict, key);
    return v ? v->asString() : nullptr;
}

const int64_t* bfindInt(const BDict& dict, std::string_view key) {
    const BValue* v = bfind(dict, key);
    return v ? v->asInt() : nullptr;
}

const BList* bfindList(const BDict& dict, std::string_view key) {
    const BValue* v = bfind(dict, key);
    return v ? v->asList() : nullptr;
}

const BDict* bfindDict(const BDict& dict, std::string_view key) {
    const BValue* v = bfind(dict, key);
    return v ? v->asDict() : nullptr;
}

Result<BDecoded> bdecode(std::string_view data) {
    // Starts engaged so the decoder writes the tree straight into the result; consumed lets a
    // caller find bytes after the value.
    Result<BDecoded> out(std::in_place);
    Decoder d(data);
    if (!d.value(0, out->value)) return fail(d.error());
    out->consumed = d.pos();
    return out;
}

Result<BDict> bdecodeDict(std::string_view data) {
    Decoder d(data);
    BValue top;
    if (!d.value(0, top)) return fail(d.error());
    BDict* dict = top.asDict();
    // Bytes after the top-level value are not checked here; only its kind is.
    if (!dict) return fail("bencode: top level is not a dict");
    return std::move(*dict);
}

std::string bencode(const BValue& value) {
    std::string out;
    encodeInto(out, value);
    return out;
}

}  // namespace veltrano
