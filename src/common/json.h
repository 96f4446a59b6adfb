// JSON values, the one writer every answer and state file goes through, and a
// strict reader for request bodies.
//
// Records keep their fields in insertion order (ordered_json); a table built
// from a std::map is therefore written with its keys sorted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace veltrano {

using Json = nlohmann::ordered_json;

// A key/value table: its keys are written in ascending byte order, whatever
// order they were given in.
[[nodiscard]] Json table(std::vector<std::pair<std::string, Json>> entries);

// Compact JSON with '<', '>', '&', U+2028 and U+2029 escaped, invalid UTF-8
// replaced by U+FFFD, whole floats written without a fraction ("3", not
// "3.0") and other floats in their shortest round-trip form. No newline.
[[nodiscard]] std::string toJson(const Json& value);

// The same escaping with two-space indentation, as state files are written.
[[nodiscard]] std::string toIndentedJson(const Json& value);

// Arrays and objects nested deeper than this are refused before parsing.
inline constexpr int kMaxJsonDepth = 512;

// Parses a whole document (state files). The error names line and column.
[[nodiscard]] Result<Json> parseJson(std::string_view text);

// How a value's type reads in messages: "a string", "a whole number"...
[[nodiscard]] const char* jsonTypeName(const Json& v);

// Reads the known keys of one JSON object into typed targets. A missing key
// or null leaves the target unchanged, unknown keys are ignored, and the
// first value of a wrong type is kept as the error ("\"priority\" must be a
// whole number, not a string"), after which nothing more is read.
class FieldReader {
public:
    // `where` follows the key in messages, such as ` of profile "Night"`.
    explicit FieldReader(const Json& object, std::string where = {});

    FieldReader& get(const char* key, std::string& out);
    FieldReader& get(const char* key, bool& out);
    FieldReader& get(const char* key, int64_t& out);
    FieldReader& get(const char* key, int& out);
    FieldReader& get(const char* key, double& out);
    FieldReader& get(const char* key, std::vector<std::string>& out);
    FieldReader& get(const char* key, std::optional<bool>& out);
    FieldReader& get(const char* key, std::optional<int64_t>& out);

    // The object under `key`; nullptr when missing, null or of another type
    // (which is an error).
    const Json* object(const char* key);

    [[nodiscard]] const std::optional<std::string>& error() const { return error_; }
    [[nodiscard]] bool ok() const { return !error_; }

protected:
    FieldReader() = default;
    void setObject(const Json* object) { object_ = object; }
    void setError(std::string error) { error_ = std::move(error); }

private:
    const Json* field(const char* key);
    void typeError(const char* key, const char* want, const Json& got);

    const Json* object_ = nullptr;
    std::string where_;
    std::optional<std::string> error_;
};

// A request body read as one JSON object: only the first JSON value is read
// (anything after it is ignored); an empty body, malformed JSON, a value
// nested deeper than kMaxJsonDepth or a value that is not an object is the
// error.
class BodyReader : public FieldReader {
public:
    explicit BodyReader(std::string_view body);
    BodyReader(const BodyReader&) = delete;
    BodyReader& operator=(const BodyReader&) = delete;

private:
    Json parsed_;
};

}  // namespace veltrano
