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

// Parses a whole document (state files). The error names line and column.
[[nodiscard]] Result<Json> parseJson(std::string_view text);

// Reads one JSON object from a request body: only the first JSON value is
// read (anything after it is ignored), an empty body, malformed JSON or a
// value that is not an object is an error. Fields are then taken with get();
// a key whose value has the wrong type records the first error, a missing
// key or null leaves the target unchanged, unknown keys are ignored.
class BodyReader {
public:
    explicit BodyReader(std::string_view body);

    BodyReader& get(const char* key, std::string& out);
    BodyReader& get(const char* key, bool& out);
    BodyReader& get(const char* key, int64_t& out);
    BodyReader& get(const char* key, int& out);
    BodyReader& get(const char* key, double& out);
    BodyReader& get(const char* key, std::optional<bool>& out);
    BodyReader& get(const char* key, std::optional<int64_t>& out);

    // The first decode error, if any.
    [[nodiscard]] const std::optional<std::string>& error() const { return error_; }
    [[nodiscard]] bool ok() const { return !error_; }

private:
    const Json* field(const char* key);
    void typeError(const char* key, const char* want, const Json& got);

    Json object_;
    std::optional<std::string> error_;
};

}  // namespace veltrano
