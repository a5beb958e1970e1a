/*
 * Builds JSON as plain strings, from single values up to the printed result. jsonString and
 * jsonNumber turn raw values into JSON text, addField collects such text under a name, and
 * jsonText joins the fields in the order they were added. Only names are escaped at that last
 * step, so a string value has to go through jsonString before addField.
 */
#include "cli/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace quorvel {

namespace {

// Length of the well-formed UTF-8 sequence at `at`, or 0 (stray, overlong,
// surrogate or beyond U+10FFFF).
std::size_t utf8Length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[at + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The second byte's range narrows for four leads: after E0 and F0 lower bytes would be
    // overlong forms, after ED higher ones would be surrogates, and after F4 they would pass
    // U+10FFFF.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length test comes first so that byte(1) is not read past the end of a cut-off sequence.
  if (at + length > text.size() || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char ch = text[at];
    const unsigned char u = static_cast<unsigned char>(ch);
    if (u >= 0x80) {
      // Names are bytes; JSON is UTF-8: a byte that is no UTF-8 becomes U+FFFD.
      const std::size_t length = utf8Length(text, at);
      out += length == 0 ? std::string_view("\xEF\xBF\xBD") : text.substr(at, length);
      // The loop's own ++at supplies the last step, so a three-byte sequence adds 2 here. An
      // invalid byte adds 0 and is replaced alone: E2 82 followed by 'A' gives two U+FFFD and then
      // the 'A'.
      at += length == 0 ? 0 : length - 1;
      continue;
    }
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
  if (std::isnan(value)) return "null";
  if (std::isinf(value)) return value > 0 ? "1e999" : "-1e999";
  char text[32];
  const std::to_chars_result end = std::to_chars(text, text + sizeof text, value);
  // to_chars writes no terminator, so the string is cut at end.ptr. The shortest form of a double
  // takes at most 24 characters, which text can hold.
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

std::string jsonFileFailure(std::string_view input, std::string_view error) {
  JsonObject failure;
  addField(failure, "input", jsonString(input));
  addField(failure, "error", jsonString(error));
  return jsonText(failure);
}

void printJsonFiles(const std::vector<std::string>& objects) {
  // An empty list takes the other path and prints {"files": []}.
  if (objects.size() == 1) {
    std::printf("%s\n", objects.front().c_str());
    return;
  }
  JsonObject all;
  addField(all, "files", jsonArray(objects));
  std::printf("%s\n", jsonText(all).c_str());
}

}  // namespace quorvel
