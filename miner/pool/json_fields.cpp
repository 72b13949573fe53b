#include "pool/json_fields.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace kovra {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Tracks quoted strings while a scanner walks a line character by character: inside a
// string the character after a backslash is skipped and a quote ends it.
class StringScan {
 public:
  // True when `c` belongs to a string (its opening and closing quotes included), so the
  // scanner must not read it as structure.
  bool inside(char c) {
    if (!in_string_) {
      in_string_ = c == '"';
      return in_string_;
    }
    if (escaped_) {
      escaped_ = false;
    } else if (c == '\\') {
      escaped_ = true;
    } else if (c == '"') {
      in_string_ = false;
    }
    return true;
  }

 private:
  bool in_string_ = false;
  bool escaped_ = false;
};

// Position just after the first "key" in the line, or npos.
size_t after_key(const std::string& line, const std::string& key) {
  const std::string needle = "\"" + key + "\"";
  const size_t at = line.find(needle);
  return at == std::string::npos ? std::string::npos : at + needle.size();
}

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void skip_ws(const std::string& s, std::size_t& i) {
  while (i < s.size() && is_ws(s[i])) ++i;
}

// Skips a JSON string starting at the opening quote; false when it is unterminated.
bool skip_string(const std::string& s, std::size_t& i, std::string* raw) {
  if (i >= s.size() || s[i] != '"') return false;
  const std::size_t start = ++i;
  while (i < s.size()) {
    if (s[i] == '\\') {
      i += 2;
      continue;
    }
    if (s[i] == '"') {
      if (raw) *raw = s.substr(start, i - start);
      ++i;
      return true;
    }
    ++i;
  }
  return false;
}

// Skips one JSON value of any kind; false when it is malformed or unterminated.
bool skip_value(const std::string& s, std::size_t& i) {
  skip_ws(s, i);
  if (i >= s.size()) return false;
  const char c = s[i];
  if (c == '"') return skip_string(s, i, nullptr);
  if (c == '{' || c == '[') {
    // Nesting is tracked by depth only; strings inside are skipped whole.
    int depth = 0;
    while (i < s.size()) {
      const char d = s[i];
      if (d == '"') {
        if (!skip_string(s, i, nullptr)) return false;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) {
          ++i;
          return true;
        }
      }
      ++i;
    }
    return false;
  }
  // A literal or a number: up to the next delimiter.
  const std::size_t start = i;
  while (i < s.size() && !is_ws(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i > start;
}

// Walks the members of a one-object line; records the first value of key in *found. False
// when the line is not one well-formed object (trailing bytes other than white space included).
bool walk_object(const std::string& line, const std::string& key, std::optional<std::string>* found) {
  std::size_t i = 0;
  skip_ws(line, i);
  if (i >= line.size() || line[i] != '{') return false;
  ++i;
  skip_ws(line, i);
  bool closed = false;
  if (i < line.size() && line[i] == '}') {
    ++i;
    closed = true;
  }
  while (!closed && i < line.size()) {
    skip_ws(line, i);
    std::string name;
    if (!skip_string(line, i, &name)) return false;
    skip_ws(line, i);
    if (i >= line.size() || line[i] != ':') return false;
    ++i;
    skip_ws(line, i);
    const std::size_t value_start = i;
    if (!skip_value(line, i)) return false;
    if (found && !*found && name == key) *found = line.substr(value_start, i - value_start);
    skip_ws(line, i);
    if (i < line.size() && line[i] == ',') {
      ++i;
      continue;
    }
    if (i < line.size() && line[i] == '}') {
      ++i;
      closed = true;
      break;
    }
    return false;
  }
  if (!closed) return false;
  skip_ws(line, i);
  return i == line.size();
}

}  // namespace

std::string json_string_field(const std::string& line, const std::string& key) {
  const size_t pos = after_key(line, key);
  if (pos == std::string::npos) throw std::runtime_error("missing JSON field: " + key);
  const size_t colon = line.find(':', pos);
  if (colon == std::string::npos) throw std::runtime_error("malformed JSON string field: " + key);
  const size_t open = line.find('"', colon);
  if (open == std::string::npos) throw std::runtime_error("malformed JSON string field: " + key);
  const size_t start = open + 1;
  for (size_t i = start; i < line.size(); ++i) {
    if (line[i] == '"' && line[i - 1] != '\\') return line.substr(start, i - start);
  }
  throw std::runtime_error("unterminated JSON string field: " + key);
}

std::string json_integer_field(const std::string& line, const std::string& key) {
  const size_t pos = after_key(line, key);
  if (pos == std::string::npos) throw std::runtime_error("missing JSON field: " + key);
  const size_t colon = line.find(':', pos);
  if (colon == std::string::npos) throw std::runtime_error("malformed JSON integer field: " + key);
  size_t i = colon + 1;
  while (i < line.size() && is_space(line[i])) ++i;
  const size_t start = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == start) throw std::runtime_error("malformed JSON integer field: " + key);
  return line.substr(start, i - start);
}

std::string json_array_field(const std::string& line, const std::string& key) {
  const size_t pos = after_key(line, key);
  if (pos == std::string::npos) throw std::runtime_error("missing JSON array field: " + key);
  const size_t open = line.find('[', pos);
  if (open == std::string::npos) throw std::runtime_error("malformed JSON array field: " + key);
  int depth = 0;
  StringScan strings;
  for (size_t i = open; i < line.size(); ++i) {
    const char c = line[i];
    if (strings.inside(c)) continue;
    if (c == '[') {
      ++depth;
    } else if (c == ']') {
      if (--depth == 0) return line.substr(open, i - open + 1);
    }
  }
  throw std::runtime_error("unterminated JSON array field: " + key);
}

std::vector<std::string> split_json_array(const std::string& text) {
  if (text.size() < 2 || text.front() != '[' || text.back() != ']')
    throw std::runtime_error("expected JSON array");
  std::vector<std::string> out;
  const size_t end = text.size() - 1;  // the closing bracket
  size_t start = 1;
  int depth = 0;
  StringScan strings;
  for (size_t i = 1; i < end; ++i) {
    const char c = text[i];
    if (strings.inside(c)) continue;
    if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      --depth;
    } else if (c == ',' && depth == 0) {
      out.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (end > start) out.push_back(text.substr(start, end - start));
  return out;
}

std::string unquote_json_scalar(const std::string& text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  if (e - b >= 2 && text[b] == '"' && text[e - 1] == '"') {
    std::string out;
    out.reserve(e - b - 2);
    for (size_t i = b + 1; i < e - 1; ++i) {
      if (text[i] == '\\') {
        // The escaped character is copied as it is; the closing quote counts as one when the
        // backslash stands just before it.
        ++i;
        out.push_back(text[i]);
      } else {
        out.push_back(text[i]);
      }
    }
    return out;
  }
  return text.substr(b, e - b);
}

std::vector<int32_t> json_int_array_field(const std::string& line, const std::string& key) {
  std::vector<int32_t> out;
  for (const std::string& element : split_json_array(json_array_field(line, key))) {
    const std::string text = unquote_json_scalar(element);
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(begin, &end, 10);
    if (end == begin) throw std::invalid_argument("stoi");
    if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) throw std::out_of_range("stoi");
    out.push_back(int32_t(v));
  }
  return out;
}

std::optional<std::string> json_member_value(const std::string& line, const std::string& key) {
  std::optional<std::string> found;
  if (!walk_object(line, key, &found)) return std::nullopt;
  return found;
}

bool json_is_object(const std::string& line) { return walk_object(line, std::string(), nullptr); }

bool reply_has_error(const std::string& reply) {
  if (json_is_object(reply)) {
    const auto error = json_member_value(reply, "error");
    return error && *error != "null";
  }
  const std::size_t at = reply.find("\"error\"");
  if (at == std::string::npos) return false;
  std::size_t i = at + 7;
  skip_ws(reply, i);
  if (i < reply.size() && reply[i] == ':') ++i;
  skip_ws(reply, i);
  return reply.compare(i, 4, "null") != 0;
}

}  // namespace kovra
