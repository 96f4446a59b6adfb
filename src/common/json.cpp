/*
 * Writes nlohmann Json values as JSON text with its own escaping and number format, parses text
 * into Json with a nesting limit checked first, and reads typed fields from a parsed object.
 * appendValue walks a value recursively, handing strings to appendString and floats to
 * appendFloat. parseJson and BodyReader both run nestsTooDeep before the parser. FieldReader's
 * getters chain: the first failure is stored, and every later getter then finds no field and
 * leaves its output as it was.
 */
#include "common/json.h"

#include "common/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

namespace veltrano {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
    out += "\\u";
    out += kHex[(code >> 12) & 0xF];
    out += kHex[(code >> 8) & 0xF];
    out += kHex[(code >> 4) & 0xF];
    out += kHex[code & 0xF];
}

void appendString(std::string& out, std::string_view s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            char32_t rune = 0;
            const size_t len = decodeUtf8(s, i, rune);
            if (len == 0) {
                out += "\\ufffd";
                ++i;
                continue;
            }
            // U+2028 and U+2029 end lines in JavaScript; escape them so the
            // answer can be embedded in a script.
            if (rune == 0x2028 || rune == 0x2029) {
                appendUnicodeEscape(out, rune);
            } else {
                out.append(s.substr(i, len));
            }
            i += len;
            continue;
        }
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '<':
            case '>':
            case '&':
                appendUnicodeEscape(out, c);
                break;
            default:
                if (c < 0x20) {
                    appendUnicodeEscape(out, c);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
}

void appendFloat(std::string& out, double f) {
    if (!std::isfinite(f)) {
        out += "null";  // JSON has no spelling for NaN or infinity
        return;
    }
    char buf[64];
    const double a = std::fabs(f);
    // Plain decimals are used from 1e-6 up to below 1e21, scientific notation outside that range,
    // and zero stays fixed. to_chars without a precision writes the shortest text that reads back
    // as the same double, so 0.5 is "0.5" and 2.0 is "2".
    const bool scientific = a != 0 && (a < 1e-6 || a >= 1e21);
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, f,
                      scientific ? std::chars_format::scientific : std::chars_format::fixed);
    std::string text(buf, end);
    if (scientific) {
        // 1e-07 reads as 1e-7, as JavaScript writes it.
        const size_t n = text.size();
        // Only the single leading zero of a negative two-digit exponent goes: "1e-07" becomes
        // "1e-7", while "1e+21" and "1e-100" are left as they are.
        if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
            text.erase(n - 2, 1);
        }
    }
    out += text;
}

// With indent 0 the text is compact. With indent 2 each element starts a new line with indent *
// depth spaces, so {"a":[1]} becomes {, then two spaces and "a": [, then four spaces and 1, then
// two spaces and ], then }. Empty containers stay [] or {} on one line.
void appendValue(std::string& out, const Json& v, int indent, int depth) {
    const auto newline = [&](int d) {
        if (indent <= 0) return;
        out += '\n';
        out.append(static_cast<size_t>(indent * d), ' ');
    };
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(v.get<int64_t>());
            break;
        case Json::value_t::number_unsigned:
            out += std::to_string(v.get<uint64_t>());
            break;
        case Json::value_t::number_float:
            appendFloat(out, v.get<double>());
            break;
        case Json::value_t::string:
            appendString(out, v.get_ref<const std::string&>());
            break;
        case Json::value_t::binary:
            out += "null";
            break;
        case Json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                appendValue(out, item, indent, depth + 1);
            }
            newline(depth);
            out += ']';
            break;
        }
        case Json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                break;
            }
            out += '{';
            bool first = true;
            for (const auto& [key, item] : v.items()) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                appendString(out, key);
                out += indent > 0 ? ": " : ":";
                appendValue(out, item, indent, depth + 1);
            }
            newline(depth);
            out += '}';
            break;
        }
    }
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string plainParseMessage(const std::exception& e) {
    // Cuts everything up to and including the first "] ", so "[json.exception.parse_error.101]
    // parse error..." keeps only "parse error...". A message without that prefix is returned
    // whole.
    std::string_view text = e.what();
    if (!text.empty() && text.front() == '[') {
        if (auto close = text.find("] "); close != std::string_view::npos) {
            text.remove_prefix(close + 2);
        }
    }
    return std::string(text);
}

// Whether the first JSON value of `text` nests arrays and objects deeper
// than kMaxJsonDepth. Checked before parsing, because the parser recurses
// once per level and a deep enough document would exhaust the stack.
bool nestsTooDeep(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            // A backslash skips the next character, so an escaped quote does not end the string,
            // and brackets inside strings are never counted.
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                inString = true;
                break;
            case '[':
            case '{':
                if (++depth > kMaxJsonDepth) return true;
                break;
            case ']':
            case '}':
                // Also returns false on a closing bracket with nothing open, leaving that error to
                // the parser.
                if (--depth <= 0) return false;  // the first value ends here
                break;
            default:
                // A first value that is no container nests nothing.
                if (depth == 0 && c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
        }
    }
    return false;
}

std::string tooDeepMessage() {
    return "the JSON nests deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

}  // namespace

// Sorts the entries by key before inserting them. With duplicate keys each later assignment
// replaces the earlier one, and ranges::sort does not keep their given order, so which value
// remains is not fixed.
Json table(std::vector<std::pair<std::string, Json>> entries) {
    std::ranges::sort(entries, {}, &std::pair<std::string, Json>::first);
    Json out = Json::object();
    for (auto& [key, value] : entries) out[key] = std::move(value);
    return out;
}

std::string toJson(const Json& value) {
    std::string out;
    appendValue(out, value, 0, 0);
    return out;
}

std::string toIndentedJson(const Json& value) {
    std::string out;
    appendValue(out, value, 2, 0);
    return out;
}

Result<Json> parseJson(std::string_view text) {
    // A parse exception never leaves this function: it comes back as a failed Result holding the
    // message without its bracketed prefix.
    if (nestsTooDeep(text)) return fail(tooDeepMessage());
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const std::exception& e) {
        return fail(plainParseMessage(e));
    }
}

// Names a type for messages, article included. Signed and unsigned integers both fall to the
// default "a number", and only floats get "a fractional number".
const char* jsonTypeName(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "a boolean";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::array:
            return "an array";
        case Json::value_t::object:
            return "an object";
        case Json::value_t::number_float:
            return "a fractional number";
        default:
            return "a number";
    }
}

// Keeps a pointer to `object`, not a copy, so the object must outlive the reader.
FieldReader::FieldReader(const Json& object, std::string where)
    : object_(&object), where_(std::move(where)) {}

BodyReader::BodyReader(std::string_view body) {
    // Input that is only whitespace is reported as an empty body rather than as a parse error.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
        setError("empty body");
        return;
    }
    if (nestsTooDeep(body)) {
        setError(tooDeepMessage());
        return;
    }
    try {
        // Reading from a stream stops after the first complete value.
        std::istringstream in{std::string(body)};
        in >> parsed_;
    } catch (const std::exception& e) {
        setError(plainParseMessage(e));
        return;
    }
    // A top-level array or scalar is refused and named by its type, for example "expected a JSON
    // object, got an array".
    if (!parsed_.is_object()) {
        setError(std::string("expected a JSON object, got ") + jsonTypeName(parsed_));
        return;
    }
    setObject(&parsed_);
}

const Json* FieldReader::field(const char* key) {
    // A missing key and an explicit null read the same: no field, so the output is left untouched.
    // Once error_ is set every lookup fails, so only the first error is kept.
    if (error_ || object_ == nullptr) return nullptr;
    auto it = object_->find(key);
    if (it == object_->end() || it->is_null()) return nullptr;
    return &*it;
}

void FieldReader::typeError(const char* key, const char* want, const Json& got) {
    error_ =
        std::string("\"") + key + "\"" + where_ + " must be " + want + ", not " + jsonTypeName(got);
}

// Returns nullptr both when the key is absent and when it holds no object, and ok() tells the two
// apart.
const Json* FieldReader::object(const char* key) {
    const Json* v = field(key);
    if (v != nullptr && !v->is_object()) {
        typeError(key, "an object", *v);
        return nullptr;
    }
    return v;
}

FieldReader& FieldReader::get(const char* key, std::string& out) {
    if (const Json* v = field(key)) {
        if (v->is_string()) {
            out = v->get<std::string>();
        } else {
            typeError(key, "a string", *v);
        }
    }
    return *this;
}

FieldReader& FieldReader::get(const char* key, bool& out) {
    if (const Json* v = field(key)) {
        if (v->is_boolean()) {
            out = v->get<bool>();
        } else {
            typeError(key, "a boolean", *v);
        }
    }
    return *this;
}

FieldReader& FieldReader::get(const char* key, int64_t& out) {
    if (const Json* v = field(key)) {
        // nlohmann counts unsigned values as integers too, so values of either kind up to
        // INT64_MAX take the middle branch. Larger unsigned values are too large, and fractional
        // values such as 1.0 are type errors.
        if (v->is_number_unsigned() &&
            v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            error_ = std::string("\"") + key + "\"" + where_ + " is too large";
        } else if (v->is_number_integer()) {
            out = v->get<int64_t>();
        } else {
            typeError(key, "a whole number", *v);
        }
    }
    return *this;
}

FieldReader& FieldReader::get(const char* key, int& out) {
    // Reads through the int64_t getter with out as the starting value, so an absent key leaves out
    // unchanged. 3000000000 passes that getter but is out of range for int here.
    int64_t wide = out;
    get(key, wide);
    if (ok()) {
        if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
            error_ = std::string("\"") + key + "\"" + where_ + " is out of range";
        } else {
            out = static_cast<int>(wide);
        }
    }
    return *this;
}

FieldReader& FieldReader::get(const char* key, double& out) {
    if (const Json* v = field(key)) {
        if (v->is_number()) {
            out = v->get<double>();
        } else {
            typeError(key, "a number", *v);
        }
    }
    return *this;
}

FieldReader& FieldReader::get(const char* key, std::vector<std::string>& out) {
    if (const Json* v = field(key)) {
        // Every element must be a string or out stays untouched. On success out is replaced, so []
        // empties it.
        const bool texts =
            v->is_array() && std::ranges::all_of(*v, [](const Json& e) { return e.is_string(); });
        if (!texts) {
            typeError(key, "a list of texts", *v);
            return *this;
        }
        out.clear();
        for (const Json& e : *v) out.push_back(e.get<std::string>());
    }
    return *this;
}

FieldReader& FieldReader::get(const char* key, std::optional<bool>& out) {
    // Only a present, non-null value sets out, and an absent one keeps whatever out held before.
    if (field(key) != nullptr) {
        bool value = false;
        get(key, value);
        if (ok()) out = value;
    }
    return *this;
}

FieldReader& FieldReader::get(const char* key, std::optional<int64_t>& out) {
    if (field(key) != nullptr) {
        int64_t value = 0;
        get(key, value);
        if (ok()) out = value;
    }
    return *this;
}

}  // namespace veltrano
