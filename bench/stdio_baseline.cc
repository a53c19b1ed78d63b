// The baseline: the conversion written the plain way, one stdio call per
// field and per piece of a line. Same bytes out as gds2txt -n/-a aside:
// per-source target with the phonetic field.
#include <cstdio>
#include <cstring>

namespace {

// Trims bytes of 0x20 and below from both ends of a NUL-terminated field.
void PutField(const char* field, std::FILE* out) {
  const char* begin = field;
  const char* end = field + std::strlen(field);
  while (begin < end && static_cast<unsigned char>(*begin) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(end[-1]) <= 0x20) --end;
  for (const char* p = begin; p < end; ++p) {
    if (*p == '\n') std::fputc('\r', out);
    std::fputc(*p, out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: stdio_baseline SOURCE TARGET\n");
    return 2;
  }
  std::FILE* in = std::fopen(argv[1], "rb");
  std::FILE* out = std::fopen(argv[2], "wb");
  if (!in || !out) return 1;
  std::fseek(in, 290, SEEK_SET);
  char buf[64];
  const int widths[] = {30, 30, 40, 6, 22};
  bool ended = false;
  while (!ended) {
    char word[64], phonetic[64], meaning[64];
    char* fields[] = {word, phonetic, meaning, nullptr, nullptr};
    for (int i = 0; i < 5; ++i) {
      std::memset(buf, 0, sizeof buf);
      std::size_t got = std::fread(buf, 1, widths[i], in);
      if (got < static_cast<std::size_t>(widths[i])) ended = true;
      if (i == 0 && got == 0) goto done;
      if (fields[i]) std::memcpy(fields[i], buf, sizeof buf);
    }
    PutField(word, out);
    std::fputc('\t', out);
    std::fputc('/', out);
    PutField(phonetic, out);
    std::fputc('/', out);
    PutField(meaning, out);
    std::fputs("\r\n", out);
  }
done:
  std::fclose(in);
  return std::fclose(out) == 0 ? 0 : 1;
}
