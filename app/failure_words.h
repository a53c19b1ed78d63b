// The window's words for a library that was not converted, in Chinese:
// what went wrong, naming the file, then what became of its target; and
// for what a run found or did on the way.
#ifndef APP_FAILURE_WORDS_H_
#define APP_FAILURE_WORDS_H_

#include <string>
#include <string_view>

#include "convert/batch.h"
#include "convert/conversion.h"

namespace window {

// Why run failed, and what became of its target, with the system's reason
// where it gave one; codePage: the name of the library's code page.
std::string FailureText(const gds::TRunResult& run, std::string_view codePage);

// A notice, whole, naming the file it is about; codePage as for FailureText.
std::string NoticeText(const gds::TNotice& notice, std::string_view codePage);

}  // namespace window

#endif  // APP_FAILURE_WORDS_H_
