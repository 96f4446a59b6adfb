// Bencoding: the encoding of .torrent files, HTTP tracker answers and the
// peers' extension messages. Decoded values own their bytes, so a tree may
// outlive the buffer it came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace veltrano {

class BValue;
using BList = std::vector<BValue>;
// Keys are raw bytes kept in a std::string; std::map's order is the
// ascending byte order the encoder needs.
using BDict = std::map<std::string, BValue, std::less<>>;

// One decoded value: a byte string, a signed 64-bit integer, a list or a
// dictionary. Byte strings carry no character set.
class BValue {
public:
    BValue() : v_(std::string()) {}
    BValue(std::string s) : v_(std::move(s)) {}
    BValue(std::string_view s) : v_(std::string(s)) {}
    BValue(const char* s) : v_(std::string(s)) {}
    BValue(int64_t i) : v_(i) {}
    BValue(int i) : v_(int64_t{i}) {}
    BValue(BList l) : v_(std::move(l)) {}
    BValue(BDict d) : v_(std::move(d)) {}

    // Each gives the value when it is of that kind, else nullptr.
    [[nodiscard]] const std::string* asString() const { return std::get_if<std::string>(&v_); }
    [[nodiscard]] const int64_t* asInt() const { return std::get_if<int64_t>(&v_); }
    [[nodiscard]] const BList* asList() const { return std::get_if<BList>(&v_); }
    [[nodiscard]] const BDict* asDict() const { return std::get_if<BDict>(&v_); }
    [[nodiscard]] BDict* asDict() { return std::get_if<BDict>(&v_); }
    [[nodiscard]] BList* asList() { return std::get_if<BList>(&v_); }

    bool operator==(const BValue&) const = default;

private:
    std::variant<std::string, int64_t, BList, BDict> v_;
};

// The entry `key` of a dictionary; nullptr when absent.
[[nodiscard]] const BValue* bfind(const BDict& dict, std::string_view key);
// The entry when present and of that kind; nullptr otherwise.
[[nodiscard]] const std::string* bfindString(const BDict& dict, std::string_view key);
[[nodiscard]] const int64_t* bfindInt(const BDict& dict, std::string_view key);
[[nodiscard]] const BList* bfindList(const BDict& dict, std::string_view key);
[[nodiscard]] const BDict* bfindDict(const BDict& dict, std::string_view key);

struct BDecoded {
    BValue value;
    size_t consumed = 0;  // bytes of `data` the value took
};

// Lists and dictionaries nested deeper than this are refused, so that a
// hostile peer cannot exhaust the stack with "llllll...".
inline constexpr int kMaxBencodeDepth = 64;

// Decodes the one value that starts at data[0]; bytes after it are not
// looked at. Every failure is one sentence starting "bencode: ". Never reads
// outside `data`.
[[nodiscard]] Result<BDecoded> bdecode(std::string_view data);
// bdecode, and the value must be a dictionary ("bencode: top level is not a
// dict"); trailing bytes are ignored.
[[nodiscard]] Result<BDict> bdecodeDict(std::string_view data);

// The canonical encoding: dictionary keys in ascending byte order.
[[nodiscard]] std::string bencode(const BValue& value);

}  // namespace veltrano
