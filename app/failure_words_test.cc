// Both faces' words for every kind of failure and every notice, gds2txt's
// English and the window's Chinese, held to what a reader needs of them:
// each is worded, names the files it is about and the system's reason it
// was given, says what became of the target, and the window's hold no
// English of ours.
#include "app/failure_words.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "cli/failure_words.h"

namespace {

using gds::TDictionaryRefusal;
using gds::TFailureKind;
using gds::TNoticeKind;
using gds::TTargetFate;

// The facts a failure or notice is given, as paths and texts that no words
// of either face hold by chance: found in the words, they were put there.
constexpr char kSource[] = "/srcQ/lib-Qa.gds";
constexpr char kTarget[] = "/outQ/exp-Qb.txt";
constexpr char kOther[] = "/othQ/oth-Qc.gds";
constexpr char kFolder[] = "/dirQ/sub-Qd";
constexpr char kLeftover[] = "/outQ/.gds2txt-Qe";
constexpr char kReason[] = "Quux says no";  // the system's own reason, in its own words
constexpr char kCodePage[] = "BIG5";
constexpr std::uint64_t kNoticeCount = 987;

// Which facts the words must name.
constexpr unsigned kS = 1;   // the source
constexpr unsigned kT = 2;   // the target
constexpr unsigned kF = 4;   // the folder
constexpr unsigned kO = 8;   // the other path (or name)
constexpr unsigned kR = 16;  // the system's reason

// What each kind's words must name, in each face. gds2txt's line starts
// with the source, so its words need not name it again.
struct KindFacts {
  TFailureKind kind;
  unsigned gds2txt, window;
};
constexpr KindFacts kKindFacts[] = {
    {TFailureKind::kNone, 0, 0},
    {TFailureKind::kSourceUnreadable, kR, kS | kR},
    {TFailureKind::kSourceNotRegular, 0, kS},
    {TFailureKind::kNoLibraryInFolder, 0, kS},
    {TFailureKind::kSourceChanged, 0, kS},
    {TFailureKind::kTargetIsSource, 0, kT},
    {TFailureKind::kTargetHoldsSource, kT, kS | kT},
    {TFailureKind::kTargetIsOtherSource, kT | kO, kS | kT | kO},
    {TFailureKind::kOutputIsSource, 0, kS},
    {TFailureKind::kOutputIsOtherSource, kO, kS | kO},
    {TFailureKind::kTargetsCollide, kT | kO, kS | kT | kO},
    {TFailureKind::kTargetNotRegular, kT, kT},
    {TFailureKind::kTargetReadOnly, kT, kT},
    {TFailureKind::kTargetOtherOwner, kT, kT},
    {TFailureKind::kFolderReadOnly, kT | kF | kR, kT | kF | kR},
    {TFailureKind::kFolderReadOnlyOverExport, kT | kF | kR, kT | kF | kR},
    {TFailureKind::kFolderSticky, kT | kF, kT | kF},
    {TFailureKind::kTargetForeignLink, kT, kT},
    {TFailureKind::kTargetForeignFile, kT, kT},
    {TFailureKind::kTargetLinkedFile, kT, kT},
    {TFailureKind::kTargetAppendOnly, kT, kT},
    {TFailureKind::kTargetImmutable, kT, kT},
    {TFailureKind::kJournalInTheWay, kT | kO, kT | kO},
    {TFailureKind::kTargetChanged, kT, kT},
    {TFailureKind::kNoFileLocks, kF, kF},
    {TFailureKind::kNoFileLocksAgain, kF, kS},
    {TFailureKind::kCannotKeepJournal, kT | kR, kT | kR},
    {TFailureKind::kOtherEncoding, kT, kT},
    {TFailureKind::kOtherLayout, kT, kT},
    {TFailureKind::kTargetReplaced, kT, kT},
    {TFailureKind::kNoHomeFolder, 0, 0},
    {TFailureKind::kNoDesktop, kR, kR},
    {TFailureKind::kFolderMissing, kF, kS | kF},
    {TFailureKind::kFolderNotAFolder, kF, kS | kF},
    {TFailureKind::kFolderUnusable, kF | kR, kS | kF | kR},
    {TFailureKind::kFolderForeignLink, kF | kO, kS | kF | kO},
    {TFailureKind::kDictionaryRefused, kF, kS | kF},
    {TFailureKind::kDictionaryTooBig, kT, kT},
    {TFailureKind::kFolderUnlisted, kF | kR, kS | kF | kR},
    {TFailureKind::kPartUnopened, kF | kR, kS | kF | kO | kR},
    {TFailureKind::kNoFreeName, kT, kT},
    {TFailureKind::kNoCodePage, kR, kR},
    {TFailureKind::kCannotOpenTarget, kT | kR, kT | kR},
    {TFailureKind::kWriteFailed, kT | kR, kT | kR},
    {TFailureKind::kReadFailed, kR, kS | kR},
    {TFailureKind::kInterrupted, 0, kS},
};
static_assert(std::size(kKindFacts) == static_cast<std::size_t>(TFailureKind::kCount),
              "every kind has its row");

// The reasons a dictionary folder is refused that name a file in it, or
// the types of its definitions.
bool NamesOther(TDictionaryRefusal why) {
  return why == TDictionaryRefusal::kPartUnreadable || why == TDictionaryRefusal::kForeignFile ||
         why == TDictionaryRefusal::kForeignEntry || why == TDictionaryRefusal::kOtherTypes;
}

// What each notice's words must name, in both faces, and whether its count.
struct NoticeFacts {
  TNoticeKind kind;
  unsigned names;
  bool counted;
};
constexpr NoticeFacts kNoticeFacts[] = {
    {TNoticeKind::kEarlierHealed, kT, true},
    {TNoticeKind::kEarlierChangedSince, kT, false},
    {TNoticeKind::kEarlierNotOwn, kT, true},
    {TNoticeKind::kBytesReplaced, kS, true},
    {TNoticeKind::kOldDictionaryLeft, kS | kO, false},
    {TNoticeKind::kHeaderShort, kS, false},
    {TNoticeKind::kRecordCut, kS, true},
    {TNoticeKind::kSameAsEarlier, kS | kO, false},
};
static_assert(std::size(kNoticeFacts) == static_cast<std::size_t>(TNoticeKind::kCount),
              "every notice has its row");

gds::TRunResult Failure(TFailureKind kind, TTargetFate fate = TTargetFate::kUntouched) {
  gds::TRunResult run;
  run.entries = 7;
  run.fate = fate;
  if (fate == TTargetFate::kLeftover) run.leftover = kLeftover;
  gds::TFailure& f = run.failure;
  f.kind = kind;
  f.source = kSource;
  f.target = kTarget;
  f.other = kOther;
  f.folder = kFolder;
  f.reason = kReason;
  f.fileKind = gds::TFileKind::kFolder;
  f.stranger = gds::TStranger::kLink;
  f.held.columns = 3;
  f.written.format = gds::TFormatKind::kMnemosyne;
  f.dictionary = TDictionaryRefusal::kForeignFile;
  return run;
}

gds::TNotice Notice(TNoticeKind kind) {
  return {
      .kind = kind, .source = kSource, .target = kTarget, .other = kOther, .count = kNoticeCount};
}

// The facts of mask that text does not name.
std::string Unnamed(const std::string& text, unsigned mask) {
  const std::pair<unsigned, const char*> facts[] = {
      {kS, kSource}, {kT, kTarget}, {kF, kFolder}, {kO, kOther}, {kR, kReason}};
  std::string missing;
  for (auto [fact, words] : facts) {
    if ((mask & fact) && text.find(words) == std::string::npos) missing += std::string(" ") + words;
  }
  return missing;
}

// What is left of text of ASCII letters once the facts it was given, and
// the names that no words translate, are taken out.
std::string EnglishIn(std::string text, const std::vector<std::string>& given) {
  std::vector<std::string> names = given;
  for (const char* name : {"Anki", "CSV", "UTF-8", "StarDict", "GiB", "U+FFFD", "HOME", "chattr +a",
                           "chattr +i", ".gds", ".ifo", ".idx", ".dict"}) {
    names.push_back(name);
  }
  for (const std::string& name : names) {
    if (name.empty()) continue;
    for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.erase(at, name.size());
  }
  std::string letters;
  for (char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) letters += c;
  }
  return letters;
}

std::vector<std::string> FactsOf(const gds::TRunResult& run) {
  const gds::TFailure& f = run.failure;
  return {f.source, f.target, f.other, f.folder, f.reason, run.leftover, kCodePage};
}

// Holds both faces' words for run to the properties: worded (not as a run
// with no kind is), naming what facts says, and the window's in Chinese.
void ExpectWorded(const gds::TRunResult& run, const KindFacts& facts, const std::string& what) {
  gds::TRunResult none = run;
  none.failure.kind = TFailureKind::kNone;
  const std::string cli = gds2txt::DescribeFailure(run, kCodePage);
  const std::string window = window::FailureText(run, kCodePage);
  EXPECT_FALSE(cli.empty()) << what;
  EXPECT_FALSE(window.empty()) << what;
  EXPECT_NE(cli, gds2txt::DescribeFailure(none, kCodePage)) << what << ": not worded";
  EXPECT_NE(window, window::FailureText(none, kCodePage)) << what << ": not worded";
  EXPECT_EQ(Unnamed(cli, facts.gds2txt), "") << what << ": " << cli;
  EXPECT_EQ(Unnamed(window, facts.window), "") << what << ": " << window;
  EXPECT_EQ(EnglishIn(window, FactsOf(run)), "") << what << ": " << window;
}

// Every kind, in both faces: worded, naming its facts, the window's in
// Chinese; with each of the details that change a kind's words.
TEST(FailureWordsTest, EveryKindWordedInBothFaces) {
  for (int k = 1; k < static_cast<int>(TFailureKind::kCount); ++k) {
    const KindFacts& facts = kKindFacts[k];
    ASSERT_EQ(static_cast<int>(facts.kind), k) << "the rows are in the order of the kinds";
    ExpectWorded(Failure(facts.kind), facts, "kind " + std::to_string(k));
    // What stands at a path, and at the journal's; the encodings and the
    // shapes of lines; no reason from the system.
    for (auto fileKind : {gds::TFileKind::kMissing, gds::TFileKind::kRegular,
                          gds::TFileKind::kDevice, gds::TFileKind::kOther}) {
      gds::TRunResult run = Failure(facts.kind);
      run.failure.fileKind = fileKind;
      EXPECT_EQ(EnglishIn(window::FailureText(run, kCodePage), FactsOf(run)), "") << k;
    }
    for (auto stranger :
         {gds::TStranger::kNone, gds::TStranger::kNotRegular, gds::TStranger::kOtherUser,
          gds::TStranger::kMoreNames, gds::TStranger::kOtherFile}) {
      gds::TRunResult run = Failure(facts.kind);
      run.failure.stranger = stranger;
      EXPECT_EQ(EnglishIn(window::FailureText(run, kCodePage), FactsOf(run)), "") << k;
    }
    for (auto lines : {gds::TLineLayout::kAnki, gds::TLineLayout::kCsv}) {
      gds::TRunResult run = Failure(facts.kind);
      run.failure.held.lines = lines;
      run.failure.encoding = gds::TTextEncoding::kUtf8;
      EXPECT_EQ(EnglishIn(window::FailureText(run, kCodePage), FactsOf(run)), "") << k;
    }
    gds::TRunResult run = Failure(facts.kind);
    run.failure.reason.clear();
    const std::string window = window::FailureText(run, kCodePage);
    EXPECT_EQ(EnglishIn(window, FactsOf(run)), "") << k << ": " << window;
    EXPECT_FALSE(gds2txt::DescribeFailure(run, kCodePage).empty()) << k;
  }
}

// Every reason a dictionary folder is refused for, in both faces: each its
// own words, naming the folder and what in it is at fault.
TEST(FailureWordsTest, EveryDictionaryRefusalWordedInBothFaces) {
  gds::TRunResult none = Failure(TFailureKind::kDictionaryRefused);
  none.failure.dictionary = TDictionaryRefusal::kNone;
  for (int d = 1; d < static_cast<int>(TDictionaryRefusal::kCount); ++d) {
    gds::TRunResult run = Failure(TFailureKind::kDictionaryRefused);
    run.failure.dictionary = static_cast<TDictionaryRefusal>(d);
    const unsigned other = NamesOther(run.failure.dictionary) ? kO : 0;
    const KindFacts facts = {TFailureKind::kDictionaryRefused, kF | other, kS | kF | other};
    const std::string what = "refusal " + std::to_string(d);
    ExpectWorded(run, facts, what);
    EXPECT_NE(gds2txt::DescribeFailure(run, kCodePage), gds2txt::DescribeFailure(none, kCodePage))
        << what << ": not worded";
    EXPECT_NE(window::FailureText(run, kCodePage), window::FailureText(none, kCodePage))
        << what << ": not worded";
  }
}

// Both faces say what became of the target after any failure, the same
// way for every kind: whether it is as it was, whether another program's
// lines keep this run's in it, and where an unfinished export is left.
TEST(FailureWordsTest, BothFacesSayTheTargetsFate) {
  const std::string target(kTarget), leftover(kLeftover);
  struct Fate {
    TTargetFate fate;
    std::string gds2txt;  // empty: no clause
    std::string window;
  } const fates[] = {
      {TTargetFate::kUntouched, "", ""},
      {TTargetFate::kStreamed, "", ""},
      {TTargetFate::kUnchanged, "; " + target + " is as it was", "（导出未改动）"},
      {TTargetFate::kOthersWrote, "; another program wrote to " + target + " meanwhile",
       "（其他程序同时写入了导出文件"},
      {TTargetFate::kLeftover,
       "; " + target + " is as it was; the unfinished export is left at " + leftover,
       "（导出未改动），未完成的文件留在 " + leftover},
  };
  for (int k = 1; k < static_cast<int>(TFailureKind::kCount); ++k) {
    for (const Fate& fate : fates) {
      const gds::TRunResult run = Failure(static_cast<TFailureKind>(k), fate.fate);
      const std::string cli = gds2txt::DescribeFailure(run, "GBK");
      const std::string window = window::FailureText(run, "GBK");
      const std::string what =
          std::to_string(k) + "/" + std::to_string(static_cast<int>(fate.fate));
      if (!fate.gds2txt.empty()) {
        EXPECT_NE(cli.find(fate.gds2txt), std::string::npos) << what << ": " << cli;
        EXPECT_NE(window.find(fate.window), std::string::npos) << what << ": " << window;
      } else {
        EXPECT_EQ(cli.find(" is as it was"), std::string::npos) << what << ": " << cli;
        EXPECT_EQ(window.find("导出未改动"), std::string::npos) << what << ": " << window;
        EXPECT_EQ(cli.find("another program wrote"), std::string::npos) << what << ": " << cli;
      }
    }
  }
}

// Every notice, in both faces: worded, naming its file and its count, the
// window's in Chinese.
TEST(FailureWordsTest, EveryNoticeWordedInBothFaces) {
  const gds::TNotice none = Notice(TNoticeKind::kCount);
  for (int k = 0; k < static_cast<int>(TNoticeKind::kCount); ++k) {
    const NoticeFacts& facts = kNoticeFacts[k];
    ASSERT_EQ(static_cast<int>(facts.kind), k) << "the rows are in the order of the notices";
    const gds::TNotice notice = Notice(facts.kind);
    const std::string what = "notice " + std::to_string(k);
    const std::string cli = gds2txt::DescribeNotice(notice, kCodePage);
    const std::string window = window::NoticeText(notice, kCodePage);
    EXPECT_NE(cli, gds2txt::DescribeNotice(none, kCodePage)) << what << ": not worded";
    EXPECT_NE(window, window::NoticeText(none, kCodePage)) << what << ": not worded";
    EXPECT_EQ(Unnamed(cli, facts.names), "") << what << ": " << cli;
    EXPECT_EQ(Unnamed(window, facts.names), "") << what << ": " << window;
    if (facts.counted) {
      EXPECT_NE(cli.find(std::to_string(kNoticeCount)), std::string::npos) << what << ": " << cli;
      EXPECT_NE(window.find(std::to_string(kNoticeCount)), std::string::npos)
          << what << ": " << window;
    }
    EXPECT_EQ(EnglishIn(window, {kSource, kTarget, kOther, kCodePage}), "")
        << what << ": " << window;
  }
}

}  // namespace
