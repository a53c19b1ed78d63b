#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "convert/system.h"
#include "convert/target_path.h"

namespace gds {

std::FILE* OpenFile(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

bool QueryFile(const std::string& path, FileInfo* info, std::string* err) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    *err = std::strerror(errno);
    return false;
  }
  info->regular = S_ISREG(st.st_mode);
  info->volume = static_cast<std::uint64_t>(st.st_dev);
  info->index = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

namespace {

enum class Charset { kSingleByte, kWideLead, kShiftJis };

// The character set of the user's locale, read without touching the
// process's own locale.
std::string LocaleCharset() {
  std::string name;
  if (locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0))) {
    name = nl_langinfo_l(CODESET, loc);
    freelocale(loc);
    return name;
  }
  // The locale is named but not installed: take the charset from its name.
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) {
      name = v;
      break;
    }
  }
  std::size_t dot = name.find('.');
  if (dot == std::string::npos) return "";
  name = name.substr(dot + 1);
  return name.substr(0, name.find('@'));
}

Charset SystemCharset() {
  std::string cs = LocaleCharset();
  std::string up;
  for (char c : cs) {
    if (c != '-' && c != '_')
      up.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  for (const char* wide : {"GBK", "GB18030", "GB2312", "EUCCN", "CP936", "BIG5", "BIG5HKSCS",
                           "CP950", "EUCKR", "CP949", "UHC", "JOHAB"}) {
    if (up == wide) return Charset::kWideLead;
  }
  if (up == "SJIS" || up == "SHIFTJIS" || up == "CP932") return Charset::kShiftJis;
  return Charset::kSingleByte;
}

Charset CachedCharset() {
  static const Charset charset = SystemCharset();
  return charset;
}

}  // namespace

bool IsDoubleByteCodePage() { return CachedCharset() != Charset::kSingleByte; }

bool IsLeadByte(unsigned char c) {
  switch (CachedCharset()) {
    case Charset::kWideLead:
      return c >= 0x81 && c <= 0xFE;
    case Charset::kShiftJis:
      return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
    case Charset::kSingleByte:
      break;
  }
  return false;
}

// File names on POSIX systems are taken to be UTF-8, as desktops write them.
std::string SystemTextFromUtf8(std::string_view utf8) { return std::string(utf8); }
std::string Utf8FromSystemText(std::string_view text) { return std::string(text); }

TPathRules SystemPathRules() {
  TPathRules rules = PosixPathRules();
  if (IsDoubleByteCodePage()) rules.isLeadByte = &IsLeadByte;
  return rules;
}

}  // namespace gds
