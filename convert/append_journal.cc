#include "convert/append_journal.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "convert/output_buffer.h"

namespace gds {

namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex.empty() ? "-" : hex;
}

std::string Unhex(std::string_view hex) {
  std::string bytes;
  auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(value(hex[i]) * 16 + value(hex[i + 1]));
  }
  return bytes;
}

// The next word of text, up to a space, taken off it.
std::string_view NextWord(std::string_view* text) {
  const std::size_t space = text->find(' ');
  const std::string_view word = text->substr(0, space);
  text->remove_prefix(space == std::string_view::npos ? text->size() : space + 1);
  return word;
}

// Whether every byte of file from offset from to end is zero, and in the
// block that holds the last: what a power cut may leave where the file's
// length reached the disk before its last block's data did.
bool ZerosOfTheLastBlock(TSystemFile& file, std::uint64_t from, std::uint64_t end) {
  constexpr std::uint64_t kBlock = 4096;
  if (from >= end || from / kBlock != (end - 1) / kBlock) return false;
  std::string bytes(static_cast<std::size_t>(end - from), '\0');
  if (file.ReadFully(from, bytes.data(), bytes.size()) != bytes.size()) return false;
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// How a library's export, written from offset at, agrees with a file
// that is end bytes long.
enum class TMatch {
  kWhole,  // all of it is there
  kCut,    // a beginning of it is there, and the file ends there
  kOther,  // the file holds something else (or the library is gone)
};

TMatch CompareExport(const std::string& source, TExportFormat* format, bool withPhonetic,
                     TSystemFile& file, std::uint64_t at, std::uint64_t end, std::uint64_t* next) {
  TGdsReader reader;
  std::string err;
  if (!reader.open(source, &err)) return TMatch::kOther;
  TMatch match = TMatch::kWhole;
  std::string theirs;
  TOutputBuffer out([&](const char* data, std::size_t size, std::string* stop) {
    theirs.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, end - at)));
    const std::size_t got = file.ReadFully(at, theirs.data(), theirs.size());
    const std::size_t same = static_cast<std::size_t>(
        std::mismatch(theirs.begin(), theirs.begin() + static_cast<std::ptrdiff_t>(got), data)
            .first -
        theirs.begin());
    at += same;
    if (same == size) return true;
    match = at == end || ZerosOfTheLastBlock(file, at, end) ? TMatch::kCut : TMatch::kOther;
    *stop = "compared";  // ends the copy: nothing more to compare
    return false;
  });
  if (at == 0 && format) out.Write(format->Preamble(withPhonetic));
  CopyRecords(reader, out, {.AppendMode = true, .IncludePhonetic = withPhonetic}, format, nullptr);
  out.Flush();
  // A library that cannot be read through made nothing its run kept.
  if (match == TMatch::kWhole && !reader.error().empty()) return TMatch::kOther;
  *next = at;
  return match;
}

}  // namespace

std::string DescribeAppend(std::string_view sources, const TConvertOptions& options,
                           const TRunContext& context, bool emptyTarget) {
  const TExportFormat* format = context.format;
  const bool preamble = emptyTarget && context.preamble && format;
  if (!sources.empty() && sources.back() == '\0') sources.remove_suffix(1);
  return std::to_string(format ? static_cast<int>(format->kind()) : -1) + " " +
         (options.IncludePhonetic ? "1 " : "0 ") + (preamble ? "1 " : "0 ") +
         (context.codePage.empty() ? "-" : context.codePage) + " " + Hex(context.deck) + " " +
         std::string(sources);
}

bool WroteThat(const std::string& writer, TSystemFile& file, std::uint64_t from,
               std::uint64_t* keep) {
  *keep = from;
  std::string_view text = writer;
  const std::string kind(NextWord(&text)), phonetic(NextWord(&text));
  NextWord(&text);  // the preamble goes where a library begins in an empty file
  const std::string codePage(NextWord(&text)), deck(NextWord(&text));
  if (text.empty() || kind.empty()) return false;
  std::string err;
  std::unique_ptr<TExportFormat> format;
  if (kind != "-1") {
    format = MakeExportFormat(static_cast<TFormatKind>(std::atoi(kind.c_str())), codePage,
                              deck == "-" ? std::string() : Unhex(deck), &err);
    if (!format || format->dictionary()) return false;
  }
  const std::uint64_t end = file.Size();
  std::uint64_t at = from;
  while (at < end && !text.empty()) {
    const std::size_t nul = text.find('\0');
    const std::string source(text.substr(0, nul));
    text.remove_prefix(nul == std::string_view::npos ? text.size() : nul + 1);
    std::uint64_t next = at;
    switch (CompareExport(source, format.get(), phonetic == "1", file, at, end, &next)) {
      case TMatch::kWhole:
        at = next;
        break;
      case TMatch::kOther:
        break;
      case TMatch::kCut:
        *keep = at;
        return true;
    }
  }
  *keep = at;
  return at == end;
}

}  // namespace gds
