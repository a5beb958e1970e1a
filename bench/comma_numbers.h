#pragma once

#include <sstream>
#include <string>
#include <vector>

// "5,20,100" as numbers, for the benchmarks' list options.
inline std::vector<double> commaSeparatedNumbers(const std::string& text) {
  std::vector<double> values;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) values.push_back(std::stod(item));
  return values;
}
