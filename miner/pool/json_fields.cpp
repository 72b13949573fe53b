#include "pool/json_fields.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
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

}  // namespace kovra
