// The window's words for a library that was not converted, in Chinese:
// what went wrong, naming the file, then what became of its target.
#ifndef APP_FAILURE_WORDS_H_
#define APP_FAILURE_WORDS_H_

#include <string>
#include <string_view>

#include "convert/conversion.h"

namespace window {

// Why run failed, and what became of its target, with the system's reason
// where it gave one; codePage: the name of the library's code page.
std::string FailureText(const gds::TRunResult& run, std::string_view codePage);

}  // namespace window

#endif  // APP_FAILURE_WORDS_H_
