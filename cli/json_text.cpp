#include "cli/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace quorvel {

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const unsigned char u = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (u < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
          out += escaped;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string jsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  char text[32];
  const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
  return std::string(text, end.ptr);
}

std::string jsonBool(bool value) { return value ? "true" : "false"; }

std::string jsonArray(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) out += (i > 0 ? ", " : "") + values[i];
  return out + "]";
}

std::string jsonText(const JsonObject& object) {
  std::string out = "{";
  for (std::size_t i = 0; i < object.fields.size(); ++i) {
    out += (i > 0 ? ", " : "") + jsonString(object.fields[i].first) + ": " + object.fields[i].second;
  }
  return out + "}";
}

void addField(JsonObject& object, std::string name, std::string value) {
  object.fields.emplace_back(std::move(name), std::move(value));
}

}  // namespace quorvel
