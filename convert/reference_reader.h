// The reading and the export written the plain way, field by field as the
// format describes them, to check the fast ones against (tests, fuzzing).
#ifndef CONVERT_REFERENCE_READER_H_
#define CONVERT_REFERENCE_READER_H_

#include <string>
#include <string_view>
#include <vector>

#include "convert/gds_reader.h"

namespace gds::test {

// The records of a library held in memory.
std::vector<TGdsRecord> ReferenceRecords(std::string_view library);

// The bytes a conversion of the library writes to disk.
std::string ReferenceExport(std::string_view library, bool includePhonetic);

}  // namespace gds::test

#endif  // CONVERT_REFERENCE_READER_H_
