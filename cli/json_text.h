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

// UTF-8 whatever bytes it is given: a byte that is no UTF-8 becomes U+FFFD.
std::string jsonString(std::string_view text);
// Shortest text that reads back as the same double. Infinities are 1e999,
// valid JSON that common parsers read as infinite; NaN (no value) is null.
std::string jsonNumber(double value);
std::string jsonBool(bool value);
std::string jsonArray(const std::vector<std::string>& values);
std::string jsonText(const JsonObject& object);

void addField(JsonObject& object, std::string name, std::string value);

// The object of a file that failed: its name and the message.
std::string jsonFileFailure(std::string_view input, std::string_view error);
// Prints one file's object as it is, several as {"files": [...]}.
void printJsonFiles(const std::vector<std::string>& objects);

}  // namespace quorvel
