#pragma once
// The text of a configuration file: `key = "value"` lines.
#include <map>
#include <string>

namespace vek::config {

// One line per entry in key order: the key, " = ", the value between double quotes, a line
// feed. Nothing is escaped (the file has no escape syntax), except that a line feed or
// carriage return inside a key or value is written as a blank: the file is read line by line,
// so a raw one would end the entry early and let the rest of the value pose as another key.
[[nodiscard]] std::string format(const std::map<std::string, std::string>& entries);

}  // namespace vek::config
