// gds2txt's words for a library that was not converted, in English, after
// the library's name: what went wrong, then what became of its target; and
// for what a run found or did on the way.
#ifndef CLI_FAILURE_WORDS_H_
#define CLI_FAILURE_WORDS_H_

#include <string>
#include <string_view>

#include "convert/batch.h"
#include "convert/conversion.h"

namespace gds2txt {

// What messages call the output of -c.
inline constexpr char kStandardOutputName[] = "standard output";

// Why run failed, and what became of its target; codePage: the name of the
// library's code page, as the options give it.
std::string DescribeFailure(const gds::TRunResult& run, std::string_view codePage);

// A notice, whole: the file it is about, then what happened; codePage as
// for DescribeFailure.
std::string DescribeNotice(const gds::TNotice& notice, std::string_view codePage);

}  // namespace gds2txt

#endif  // CLI_FAILURE_WORDS_H_
