// Text from outside (a file name, an option's value) as a message may show
// it, in a terminal or in a window; and counts as messages show them.
#ifndef CONVERT_PRINTABLE_H_
#define CONVERT_PRINTABLE_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace gds {

// utf8 with every character escaped that could forge a line, move a
// terminal, or reorder or hide the text around it: the control characters
// (C0 as \n, \t, \r or octal \033, DEL, and the C1 controls as the octal of
// their two bytes), and the bidirectional controls, zero-width characters
// and line separators of Unicode as \u202E. Bytes that are not UTF-8 pass
// as they are.
std::string PrintableText(std::string_view utf8);

// A name in the system's text (a path, as the engine keeps it) as UTF-8
// that a message may show: PrintableText of its UTF-8.
std::string Printable(const std::string& systemText);

// n with a comma between groups of three digits: 1,234,567.
inline std::string GroupedDigits(std::uint64_t n) {
  std::string digits = std::to_string(n);
  for (std::size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
  return digits;
}

}  // namespace gds

#endif  // CONVERT_PRINTABLE_H_
