// gds2txt's progress line: one line on a smart terminal that shows how far
// the batch is, "gds2txt: file 3/120, 42%", overwritten in place.
#ifndef CLI_PROGRESS_LINE_H_
#define CLI_PROGRESS_LINE_H_

#include <chrono>
#include <cstddef>
#include <string>

#include "convert/observer.h"

namespace gds2txt {

// text cut to columns in its middle, "..." standing for what is left out:
// "gds2txt:... 3/120, 42%"; the dots alone, as many as fit, where nothing
// else does. The line's text is ASCII, one column a byte.
std::string ElideMiddle(const std::string& text, std::size_t columns);

// The line on standard error; only for a batch that runs longer than half
// a second. It never reaches the terminal's last column, so no redraw wraps
// and leaves a line behind.
class TProgressLine {
 public:
  explicit TProgressLine(bool enabled) : enabled_(enabled) {}

  void Show(const gds::TBatchProgress& p);
  // Takes the line away, so that a message can stand there.
  void Erase();

 private:
  bool enabled_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::size_t shown_ = 0;  // characters on the line now
};

}  // namespace gds2txt

#endif  // CLI_PROGRESS_LINE_H_
