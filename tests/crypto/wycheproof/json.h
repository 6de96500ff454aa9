// A small JSON reader for test-vector files.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct JsonValue {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool b = false;
    double num = 0;
    std::string str;  // the text of a string, or the literal text of a number
    std::vector<JsonValue> items;
    std::vector<std::pair<std::string, JsonValue>> members;

    // Member lookup; a missing member (or a non-object) gives a shared null value.
    const JsonValue &operator[](const std::string &key) const;
    bool has(const std::string &key) const;
    bool is_string() const { return kind == String; }
    bool is_array() const { return kind == Array; }
    bool is_object() const { return kind == Object; }
    // The number as an integer (0 when not a number).
    long long as_int() const { return kind == Number ? (long long)num : 0; }
};

// Parses a whole document; on failure returns false with a message.
bool json_parse(const std::string &text, JsonValue &out, std::string &error);
