#include "cli/progress_line.h"

#include <algorithm>
#include <string_view>

#include "cli/platform.h"

namespace gds2txt {

namespace {

// What the line may take: all but the terminal's last column (some
// terminals, Windows' console among them, move to the next line as soon
// as it is written), or all it needs when the terminal does not say.
std::size_t Columns() {
  const std::size_t width = ErrorTerminalWidth();
  return width == 0 ? std::string::npos : width - 1;
}

}  // namespace

std::string ElideMiddle(const std::string& text, std::size_t columns) {
  constexpr std::string_view kDots = "...";
  if (text.size() <= columns) return text;
  if (columns <= kDots.size()) return std::string(kDots.substr(0, columns));
  const std::size_t head = (columns - kDots.size()) / 2;
  const std::size_t tail = columns - kDots.size() - head;
  return text.substr(0, head) + std::string(kDots) + text.substr(text.size() - tail);
}

void TProgressLine::Show(const gds::TBatchProgress& p) {
  using namespace std::chrono;
  // Nothing to count before the first library is begun.
  if (!enabled_ || p.file == 0 || steady_clock::now() - start_ < milliseconds(500)) return;
  const unsigned percent =
      p.bytesTotal ? static_cast<unsigned>(p.bytesDone * 100 / p.bytesTotal) : 0;
  const std::size_t columns = Columns();
  std::string text = ElideMiddle("gds2txt: file " + std::to_string(p.file) + "/" +
                                     std::to_string(p.files) + ", " + std::to_string(percent) + "%",
                                 columns);
  // Spaces over what a longer line before left.
  const std::size_t width = text.size();
  if (text.size() < shown_) text.append(std::min(shown_, columns) - text.size(), ' ');
  WriteText(true, "\r" + text);
  shown_ = width;
}

void TProgressLine::Erase() {
  if (shown_ == 0) return;
  std::string blank(std::min(shown_, Columns()) + 2, ' ');
  blank.front() = blank.back() = '\r';
  WriteText(true, blank);
  shown_ = 0;
}

}  // namespace gds2txt
