#include "convert/recode.h"

#include <cctype>

namespace gds {

const TCodePage* FindCodePage(const std::string& name, std::string* err) {
  std::string upper;
  for (char c : name)
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  for (const TCodePage& cp : kCodePages) {
    if (upper == cp.name) return &cp;
  }
  *err = "unknown code page '" + name + "' (GBK, GB18030 or BIG5)";
  return nullptr;
}

}  // namespace gds
