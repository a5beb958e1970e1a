#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel {

// One JSON object built field by field; values are JSON text already.
struct JsonObject {
  std::vector<std::pair<std::string, std::string>> fields;
};

std::string jsonString(std::string_view text);
// Shortest text that reads back as the same double; null when not finite.
std::string jsonNumber(double value);
std::string jsonBool(bool value);
std::string jsonArray(const std::vector<std::string>& values);
std::string jsonText(const JsonObject& object);

void addField(JsonObject& object, std::string name, std::string value);

}  // namespace quorvel
