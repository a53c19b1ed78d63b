// What an append's journal record says of its writer, and the heal's
// look at what an append that was cut off left in the shared file.
#ifndef CONVERT_APPEND_JOURNAL_H_
#define CONVERT_APPEND_JOURNAL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "convert/conversion.h"

namespace gds {

// An append's writer, for its journal: "KIND PHONETIC PREAMBLE CODEPAGE
// DECK SOURCES", the format's kind (-1: the library's own bytes), whether
// the phonetic field and the format's preamble are written, what the
// format is made from (the deck in hex, "-" for none) and the libraries'
// absolute paths, in order, each but the last ended by a NUL, to the end.
// A library whose run begins in an empty file writes the preamble first.
std::string DescribeAppend(std::string_view sources, const TConvertOptions& options,
                           const TRunContext& context, bool emptyTarget);

// Of the bytes of file from offset from on, left by an append that was cut
// off and that writer describes (DescribeAppend): whether they are all its
// own, *keep then where its whole libraries end (see TAppendJournal). Its
// libraries are converted again, as they are now, and compared in turn; one
// whose lines are not there is one whose run failed, and took them out.
bool WroteThat(const std::string& writer, TSystemFile& file, std::uint64_t from,
               std::uint64_t* keep);

}  // namespace gds

#endif  // CONVERT_APPEND_JOURNAL_H_
