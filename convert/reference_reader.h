// The reading and the export line written the plain way, field by field as
// the format and the export describe them, and apart from the product's
// own code, to check the fast ones against (tests, fuzzing).
#ifndef CONVERT_REFERENCE_READER_H_
#define CONVERT_REFERENCE_READER_H_

#include <string>
#include <string_view>
#include <vector>

#include "convert/gds_reader.h"

namespace gds::test {

// The records of a library held in memory.
std::vector<TGdsRecord> ReferenceRecords(std::string_view library);

// The export line of a record, ending in LF, as the format's description
// words it: word TAB [/phonetic/] meaning, each field less the bytes up to
// 0x20 at its ends.
std::string ReferenceLine(const TGdsRecord& record, bool includePhonetic);

// The bytes a conversion of the library writes to disk: its lines, each LF
// as CR LF.
std::string ReferenceExport(std::string_view library, bool includePhonetic);

}  // namespace gds::test

#endif  // CONVERT_REFERENCE_READER_H_
