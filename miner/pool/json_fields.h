// Field readers for the one-object-per-line JSON the pool and the gateway send. A line is never
// parsed into a tree: each reader finds the first occurrence of "key" anywhere in the line and
// takes the value after it by fixed rules, so which lines are accepted is exactly defined.
// Bytes above 0x7f are ordinary characters; only unquote_json_scalar decodes escapes.
// Failures are std::runtime_error naming the key (json_int_array_field: std::invalid_argument /
// std::out_of_range "stoi").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

// Raw characters of a string value (escapes left as they are).
std::string json_string_field(const std::string& line, const std::string& key);
// Digits of an unsigned integer value (no sign, fraction or exponent).
std::string json_integer_field(const std::string& line, const std::string& key);
// The whole bracketed array, brackets included.
std::string json_array_field(const std::string& line, const std::string& key);
// Raw top-level elements of an array text, surrounding white space kept.
std::vector<std::string> split_json_array(const std::string& array_text);
// Element trimmed and one level of quotes removed (a backslash copies the next character).
std::string unquote_json_scalar(const std::string& text);
// Array of int32 values, quoted or not.
std::vector<int32_t> json_int_array_field(const std::string& line, const std::string& key);

// The raw text of the value of a top-level member of a one-object JSON line ("null", "true",
// "\"text\"", "{...}"), white space around it removed; nullopt when the member is absent or
// the line is not a well-formed object. Nested objects and strings are skipped, so a key
// inside a value never matches.
std::optional<std::string> json_member_value(const std::string& line, const std::string& key);

// True when the line is one well-formed JSON object.
bool json_is_object(const std::string& line);

// A reply carries an error: its "error" member is present and not null. A line that is not a
// well-formed object is read by its text: it has an error when it mentions an "error" member
// that is not followed by null.
bool reply_has_error(const std::string& reply);

}  // namespace kovra
