#include "convert/batch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "convert/system.h"
#include "convert/test_util.h"

namespace gds {
namespace {

using test::MakeLibrary;
using test::MakeRecord;
using test::WriteFile;

const std::string kLibrary = MakeLibrary({MakeRecord("w", "p", "m")});

// What the plan says of one FILE: converted, or refused with this kind and
// naming this other FILE, or the same library as an earlier FILE.
struct Expect {
  TFailureKind kind;
  std::string other;  // a name in the folder, or empty
  std::size_t sameAs = TBatchItem::kNone;
};

TEST(PlanBatchTest, NoFileHarmsAnotherOfTheBatch) {
  const Expect kOk{TFailureKind::kNone, ""};
  struct Case {
    const char* name;
    bool append;
    std::vector<std::string> files;  // in the folder, which is also the target folder
    std::vector<Expect> expect;
  } cases[] = {
      {"a library ending in .txt is another's target",
       false,
       {"foo.gds", "foo.txt"},
       {{TFailureKind::kTargetIsOtherSource, "foo.txt"},
        {TFailureKind::kTargetIsSource, "foo.txt"}}},
      {"the same, in the other order",
       false,
       {"foo.txt", "foo.gds"},
       {{TFailureKind::kTargetIsSource, "foo.txt"},
        {TFailureKind::kTargetIsOtherSource, "foo.txt"}}},
      {"the shared file named as a FILE",
       true,
       {"a.gds", std::string(kSharedExportName)},
       {{TFailureKind::kTargetIsOtherSource, std::string(kSharedExportName)},
        {TFailureKind::kTargetIsSource, std::string(kSharedExportName)}}},
      {"two names cut to the same target",
       false,
       {"a.b", "ab"},
       {kOk, {TFailureKind::kTargetsCollide, "a.b"}}},
      {"the same FILE twice, own names: converted once",
       false,
       {"w.gds", "w.gds"},
       {kOk, {TFailureKind::kNone, "", 0}}},
      {"the same FILE twice, appended: both, in order", true, {"w.gds", "w.gds"}, {kOk, kOk}},
      // "gone.gd2" has the target "gone.txt" that "gone.gds" would have had.
      {"a missing FILE takes no target",
       false,
       {"gone.gds", "gone.gd2"},
       {{TFailureKind::kSourceUnreadable, ""}, kOk}},
      {"unrelated FILEs", false, {"a.gds", "b.gds", "c.gds"}, {kOk, kOk, kOk}},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    std::vector<std::string> paths;
    for (const std::string& f : c.files) {
      if (f != "gone.gds") WriteFile(dir / f, kLibrary);
      paths.push_back(dir / f);
    }
    std::vector<TBatchItem> plan = PlanBatch(paths, {.folder = dir.path(), .appendMode = c.append});
    ASSERT_EQ(plan.size(), c.files.size()) << c.name;
    for (std::size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].source, paths[i]) << c.name << " #" << i;
      // Appended, every item's target is the shared file, kept once.
      EXPECT_EQ(plan[i].target, c.append ? "" : MakeTargetPath(dir.path(), paths[i], false))
          << c.name;
      if (c.expect[i].kind != TFailureKind::kNone) {
        EXPECT_EQ(plan[i].Refused().target, MakeTargetPath(dir.path(), paths[i], c.append))
            << c.name << " #" << i;
      }
      EXPECT_EQ(plan[i].Refused().kind, c.expect[i].kind) << c.name << " #" << i;
      EXPECT_EQ(plan[i].sameAs, c.expect[i].sameAs) << c.name << " #" << i;
      if (!c.expect[i].other.empty()) {
        EXPECT_EQ(plan[i].Refused().other, dir / c.expect[i].other) << c.name << " #" << i;
      }
    }
  }
}

// A library is one file under any spelling: named twice, it is converted
// once, whatever the path says (another spelling, a link).
TEST(PlanBatchTest, OneLibraryUnderTwoNames) {
  test::TempDir libs, out;
  WriteFile(libs / "w.gds", kLibrary);
  std::filesystem::create_hard_link(test::SystemPath(libs / "w.gds"),
                                    test::SystemPath(libs / "other.gds"));
  const std::string spelt = libs.path() + "/./w.gds";
  std::vector<TBatchItem> plan = PlanBatch({libs / "w.gds", spelt, libs / "other.gds"},
                                           {.folder = out.path(), .appendMode = false});
  EXPECT_EQ(plan[0].sameAs, TBatchItem::kNone);
  EXPECT_EQ(plan[1].sameAs, 0u);
  EXPECT_EQ(plan[2].sameAs, 0u);
  for (const TBatchItem& item : plan) EXPECT_EQ(item.Refused().kind, TFailureKind::kNone);
  // Appended, it goes in as often as it is named.
  plan = PlanBatch({libs / "w.gds", spelt}, {.folder = out.path(), .appendMode = true});
  EXPECT_EQ(plan[1].sameAs, TBatchItem::kNone);
  // Where the first name's target is refused (a folder stands there), the
  // next name converts it, and a third is the same as that one.
  std::filesystem::create_directories(test::SystemPath(out / "w.txt"));
  plan = PlanBatch({libs / "w.gds", libs / "other.gds", spelt},
                   {.folder = out.path(), .appendMode = false});
  EXPECT_EQ(plan[0].Refused().kind, TFailureKind::kTargetNotRegular);
  EXPECT_EQ(plan[1].Refused().kind, TFailureKind::kNone);
  EXPECT_EQ(plan[1].sameAs, TBatchItem::kNone);
  EXPECT_EQ(plan[2].sameAs, 1u);
}

#ifndef _WIN32
// A link to nowhere as a target: the export is made where it leads, and
// that place is taken like any target: two libraries whose exports would
// be made in one place do not both get it, however the link spells it.
TEST(PlanBatchTest, LinksToNowhereLeadToTheirPlace) {
  test::TempDir libs, out;
  WriteFile(libs / "a.gds", kLibrary);
  WriteFile(libs / "b.gds", kLibrary);
  WriteFile(libs / "c.gds", kLibrary);
  std::filesystem::create_directories(test::SystemPath(out / "sub"));
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;  // in out: name, what it holds
    std::vector<std::string> order;                          // libraries, in the batch's order
    std::vector<TFailureKind> expect;
  } cases[] = {
      {"to the next one's export",
       {{"a.txt", "b.txt"}},
       {"a", "b"},
       {TFailureKind::kNone, TFailureKind::kTargetsCollide}},
      {"the other order",
       {{"a.txt", "b.txt"}},
       {"b", "a"},
       {TFailureKind::kNone, TFailureKind::kTargetsCollide}},
      {"spelt through the folder",
       {{"a.txt", "../" + out.path().substr(out.path().rfind('/') + 1) + "/./b.txt"}},
       {"a", "b"},
       {TFailureKind::kNone, TFailureKind::kTargetsCollide}},
      {"by its whole path",
       {{"a.txt", out / "b.txt"}},
       {"a", "b"},
       {TFailureKind::kNone, TFailureKind::kTargetsCollide}},
      {"two links to one place",
       {{"a.txt", "sub/x.txt"}, {"c.txt", "sub/../sub/x.txt"}},
       {"a", "c"},
       {TFailureKind::kNone, TFailureKind::kTargetsCollide}},
      {"to places of their own",
       {{"a.txt", "sub/a.txt"}, {"b.txt", "sub/b.txt"}},
       {"a", "b", "c"},
       {TFailureKind::kNone, TFailureKind::kNone, TFailureKind::kNone}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) std::filesystem::remove(out / name);
    for (const auto& [name, to] : c.links) std::filesystem::create_symlink(to, out / name);
    std::vector<std::string> sources;
    for (const std::string& lib : c.order) sources.push_back(libs / (lib + ".gds"));
    std::vector<TBatchItem> plan = PlanBatch(sources, {.folder = out.path(), .appendMode = false});
    ASSERT_EQ(plan.size(), c.expect.size());
    for (std::size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].Refused().kind, c.expect[i]) << plan[i].source;
      if (c.expect[i] == TFailureKind::kTargetsCollide) {
        EXPECT_EQ(plan[i].Refused().other, sources[0]);
      }
    }
  }
}
#endif

// A folder among the sources stands for the libraries directly in it, in
// name order; one with none in it is refused for what it is.
TEST(PlanBatchTest, FoldersAreExpanded) {
  test::TempDir libs, out;
  std::filesystem::create_directories(test::SystemPath(libs / "unit/deeper"));
  std::filesystem::create_directories(test::SystemPath(libs / "empty/sub.gds"));
  for (const char* name : {"unit/b.gds", "unit/A.GDS", "unit/c.Gds", "unit/notes.txt",
                           "unit/deeper/d.gds", "unit/.gds", "empty/x.gdsx", "single.gds"}) {
    WriteFile(libs / name, kLibrary);
  }
  std::vector<TBatchItem> plan = PlanBatch({libs / "single.gds", libs / "unit", libs / "empty"},
                                           {.folder = out.path(), .appendMode = false});
  std::vector<std::string> sources;
  for (const TBatchItem& item : plan) sources.push_back(item.source);
  const std::string sep(1, SystemPathRules().joiner);
  EXPECT_EQ(sources, (std::vector<std::string>{libs / "single.gds", libs / "unit" + sep + "A.GDS",
                                               libs / "unit" + sep + "b.gds",
                                               libs / "unit" + sep + "c.Gds", libs / "empty"}));
  for (std::size_t i = 0; i + 1 < plan.size(); ++i) {
    EXPECT_EQ(plan[i].Refused().kind, TFailureKind::kNone) << plan[i].source;
  }
  EXPECT_EQ(plan.back().Refused().kind, TFailureKind::kNoLibraryInFolder);
  EXPECT_EQ(plan.back().Refused().source, libs / "empty");
}

// With standard output as the target, a source that is standard output is
// refused, as cat refuses "input file is output file"; and so is every
// other source, whose lines would go into it.
TEST(PlanBatchTest, StandardOutputThatIsASource) {
  test::TempDir libs;
  WriteFile(libs / "a.gds", kLibrary);
  WriteFile(libs / "b.gds", kLibrary);
  WriteFile(libs / "out.txt", "");
  FileInfo stream;
  std::string err;
  ASSERT_TRUE(QueryFile(libs / "b.gds", &stream, &err)) << err;
  const std::vector<std::string> sources = {libs / "a.gds", libs / "b.gds", libs / "a.gds"};
  TPlanOptions toStream;
  toStream.appendMode = false;
  toStream.stream = &stream;
  std::vector<TBatchItem> plan = PlanBatch(sources, toStream);
  for (const TBatchItem& item : plan) {
    EXPECT_EQ(item.Refused().kind, item.source == libs / "b.gds"
                                       ? TFailureKind::kOutputIsSource
                                       : TFailureKind::kOutputIsOtherSource)
        << item.source;
    EXPECT_EQ(item.Refused().other, libs / "b.gds") << item.source;
    EXPECT_EQ(item.target, "");
  }
  // Standard output elsewhere takes them all, a library named twice twice.
  ASSERT_TRUE(QueryFile(libs / "out.txt", &stream, &err)) << err;
  plan = PlanBatch(sources, toStream);
  for (const TBatchItem& item : plan) {
    EXPECT_EQ(item.Refused().kind, TFailureKind::kNone) << item.source;
    EXPECT_EQ(item.sameAs, TBatchItem::kNone) << item.source;
  }
}

// Targets that exist already and are one file under two names collide too.
TEST(PlanBatchTest, TargetsThatAreOneFileCollide) {
  test::TempDir libs, out;
  WriteFile(libs / "x.gds", kLibrary);
  WriteFile(libs / "y.gds", kLibrary);
  WriteFile(out / "x.txt", "export");
  std::filesystem::create_hard_link(test::SystemPath(out / "x.txt"),
                                    test::SystemPath(out / "y.txt"));
  std::vector<TBatchItem> plan =
      PlanBatch({libs / "x.gds", libs / "y.gds"}, {.folder = out.path(), .appendMode = false});
  EXPECT_EQ(plan[0].Refused().kind, TFailureKind::kNone);
  EXPECT_EQ(plan[1].Refused().kind, TFailureKind::kTargetsCollide);
  EXPECT_EQ(plan[1].Refused().other, libs / "x.gds");
}

// Names that differ only in case are one file on Windows, two elsewhere.
TEST(PlanBatchTest, CaseOfNames) {
  test::TempDir libs, other, out;
  WriteFile(libs / "A.gds", kLibrary);
  WriteFile(other / "a.gds", kLibrary);
  std::vector<TBatchItem> plan =
      PlanBatch({libs / "A.gds", other / "a.gds"}, {.folder = out.path(), .appendMode = false});
  EXPECT_EQ(plan[0].Refused().kind, TFailureKind::kNone);
#ifdef _WIN32
  EXPECT_EQ(plan[1].Refused().kind, TFailureKind::kTargetsCollide);
  EXPECT_EQ(plan[1].Refused().other, libs / "A.gds");
#else
  EXPECT_EQ(plan[1].Refused().kind, TFailureKind::kNone);
#endif
}

// A folder of many libraries takes a while to look at before the first is
// begun: a stop asked meanwhile ends the batch there, with nothing written,
// and the observer hears of it meanwhile, so that a window keeps answering.
// What a library's report gives to tell, in order: what became of a
// cut-off append first, whatever the run's end; the warnings of a library
// converted only; a library named twice.
TEST(RunBatchTest, NoticesOfAReport) {
  using N = TNoticeKind;
  struct Case {
    const char* name;
    TItemResult result;
    TSharedFile::TEarlier cutOff;
    std::uint64_t replaced;
    bool left, headerShort;
    std::size_t cutRecordBytes;
    std::vector<std::pair<N, std::uint64_t>> notices;  // kind, count
  } cases[] = {
      {"nothing to tell",
       TItemResult::kConverted,
       TSharedFile::TEarlier::kNone,
       0,
       false,
       false,
       0,
       {}},
      {"a heal, then every warning, the short header over the cut record",
       TItemResult::kConverted,
       TSharedFile::TEarlier::kHealed,
       3,
       true,
       true,
       5,
       {{N::kEarlierHealed, 40},
        {N::kBytesReplaced, 3},
        {N::kOldDictionaryLeft, 0},
        {N::kHeaderShort, 0}}},
      {"a cut record",
       TItemResult::kConverted,
       TSharedFile::TEarlier::kNone,
       0,
       false,
       false,
       5,
       {{N::kRecordCut, 5}}},
      {"a failed run: what it found of the cut-off append, no warning",
       TItemResult::kFailed,
       TSharedFile::TEarlier::kNotOwn,
       3,
       true,
       true,
       5,
       {{N::kEarlierNotOwn, 12}}},
      {"changed since",
       TItemResult::kFailed,
       TSharedFile::TEarlier::kChangedSince,
       0,
       false,
       false,
       0,
       {{N::kEarlierChangedSince, 0}}},
      {"named twice",
       TItemResult::kSameAsEarlier,
       TSharedFile::TEarlier::kNone,
       0,
       false,
       false,
       0,
       {{N::kSameAsEarlier, 0}}},
  };
  for (const Case& c : cases) {
    TItemReport item;
    item.result = c.result;
    item.source = "/lib/b.gds";
    item.target = "/out/shared.txt";
    item.earlier = "/lib/a.gds";
    item.run.cutOff = c.cutOff;
    item.run.cutOffBytes = 40;
    item.run.cutOffOffset = 12;
    item.run.replaced = c.replaced;
    if (c.left) item.run.left = "/out/.old";
    item.run.headerShort = c.headerShort;
    item.run.cutRecordBytes = c.cutRecordBytes;
    std::vector<std::pair<N, std::uint64_t>> told;
    for (const TNotice& n : Notices(item)) {
      told.emplace_back(n.kind, n.count);
      EXPECT_EQ(n.source, item.source) << c.name;
      EXPECT_EQ(n.target, item.target) << c.name;
      const std::string other = n.kind == N::kOldDictionaryLeft ? "/out/.old"
                                : n.kind == N::kSameAsEarlier   ? item.earlier
                                                                : "";
      EXPECT_EQ(n.other, other) << c.name;
    }
    EXPECT_EQ(told, c.notices) << c.name;
  }
}

// What a user of a face meets of a batch: each event in turn, the stop
// they ask for at a moment of it, and whatever the batch tells after that.
class TStopAt : public test::TQuietObserver {
 public:
  // stop(heard): whether the user asks to stop, given what was heard so far.
  explicit TStopAt(std::function<bool(const TStopAt&)> stop) : stop_(std::move(stop)) {}
  bool Stopped() override { return stopped_ = stopped_ || stop_(*this); }
  void ItemStarted(const TBatchProgress&) override { Hear(&started); }
  void Progress(const TBatchProgress& p) override {
    Hear(&progress);
    if (started == 0 && p.file == 0) ++progressBeforeAny;
  }
  void ItemFinished(const TItemReport& item) override {
    Hear(&finished);
    items.push_back(item);
  }
  int started = 0, progress = 0, progressBeforeAny = 0, finished = 0;
  int heardAfterStop = 0;  // runs begun, progress and libraries done once stopped
  std::vector<TItemReport> items;

 private:
  void Hear(int* count) {
    ++*count;
    if (stopped_) ++heardAfterStop;
  }
  std::function<bool(const TStopAt&)> stop_;
  bool stopped_ = false;
};

// Each look at the files takes 2 ms of the batch's clock.
TProgressMeter::TClock SteppingClock() {
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  return [now] { return *now += std::chrono::milliseconds(2); };
}

TEST(RunBatchTest, StoppedOrAnsweringWhileThePlanIsMade) {
  test::TempDir libs, out;
  constexpr int kLibraries = 100;
  for (int i = 0; i < kLibraries; ++i) WriteFile(libs / (std::to_string(i) + ".gds"), kLibrary);
  // Where the stop is asked for: at once, after the window's first answer
  // (among the folder's libraries), after its third (among the targets'
  // checks). The batch ends there: nothing converted, nothing made,
  // nothing more heard.
  for (int answers : {0, 1, 3}) {
    SCOPED_TRACE(answers);
    TStopAt observer([answers](const TStopAt& heard) { return heard.progress >= answers; });
    TBatchOptions options;
    options.folder = out / "made";
    options.makeFolder = true;
    options.now = SteppingClock();
    const TBatchReport report = RunBatch({libs.path()}, options, &observer);
    EXPECT_TRUE(report.stopped);
    EXPECT_EQ(report.converted + report.failed, 0u);
    EXPECT_EQ(observer.progress, answers);
    EXPECT_EQ(observer.heardAfterStop, 0);
    EXPECT_TRUE(observer.items.empty());
    EXPECT_FALSE(std::filesystem::exists(test::SystemPath(out / "made")));
    EXPECT_EQ(test::FolderEntries(out.path()), std::vector<std::string>{});
  }
  // Not stopped: about 400 ms of looking, heard of at least twice.
  TStopAt observer([](const TStopAt&) { return false; });
  TBatchOptions options;
  options.folder = out.path();
  options.now = SteppingClock();
  const TBatchReport report = RunBatch({libs.path()}, options, &observer);
  EXPECT_EQ(report.converted, static_cast<std::size_t>(kLibraries));
  EXPECT_GE(observer.progressBeforeAny, 2);
}

// A stop asked for between two libraries ends the batch there: those done
// stay, no other begins. Asked for while one is converted, that one is
// rolled back, and no other begins.
TEST(RunBatchTest, StopEndsTheBatchAtALibrary) {
  test::TempDir libs;
  std::vector<std::string> sources;
  for (const char* word : {"a", "b", "c", "d"}) {
    sources.push_back(libs / (std::string(word) + ".gds"));
    WriteFile(sources.back(), MakeLibrary({MakeRecord(word, "", "m")}));
  }
  struct Case {
    const char* name;
    std::function<bool(const TStopAt&)> stop;
    std::vector<TFailureKind> items;  // the libraries reported, in order
    std::vector<std::string> left;    // the exports there after
  } cases[] = {
      {"once the second is done",
       [](const TStopAt& heard) { return heard.finished >= 2; },
       {TFailureKind::kNone, TFailureKind::kNone},
       {"a.txt", "b.txt"}},
      {"while the third is converted",
       [](const TStopAt& heard) { return heard.started >= 3; },
       {TFailureKind::kNone, TFailureKind::kNone, TFailureKind::kInterrupted},
       {"a.txt", "b.txt"}},
      {"before the first", [](const TStopAt&) { return true; }, {}, {}},
  };
  for (const Case& c : cases) {
    test::TempDir out;
    TStopAt observer(c.stop);
    TBatchOptions options;
    options.convert.AppendMode = false;
    options.folder = out.path();
    const TBatchReport report = RunBatch(sources, options, &observer);
    EXPECT_TRUE(report.stopped) << c.name;
    std::vector<TFailureKind> items;
    for (const TItemReport& item : observer.items) items.push_back(item.run.failure.kind);
    EXPECT_EQ(items, c.items) << c.name;
    EXPECT_EQ(report.converted, c.left.size()) << c.name;
    EXPECT_EQ(test::FolderEntries(out.path()), c.left) << c.name;
    // Nothing begun or done once the stop was asked for, but the library
    // it caught in the middle.
    EXPECT_EQ(observer.heardAfterStop, c.items.size() > c.left.size() ? 1 : 0) << c.name;
  }
}

// An appended batch holds the shared file from its first library to its
// last, so that no other writer's lines come between two of its libraries;
// a library whose run fails is taken out again, and the others stay.
TEST(RunBatchTest, AppendedBatchHoldsTheSharedFileThroughout) {
  test::TempDir libs, out;
  const std::vector<std::string> words = {"one", "two", "three"};
  std::vector<std::string> sources;
  for (const std::string& word : words) {
    sources.push_back(libs / (word + ".gds"));
    WriteFile(sources.back(), MakeLibrary({MakeRecord(word, "", "m")}));
  }
  const std::string shared = out / std::string(kSharedExportName);
  WriteFile(shared, "earlier\r\n");
  // Between its libraries, where another writer would have its turn, and
  // while the second is read, which then changes under it.
  class TObserver : public test::TQuietObserver {
   public:
    TObserver(std::string shared, std::string changing)
        : shared_(std::move(shared)), changing_(std::move(changing)) {}
    void ItemStarted(const TBatchProgress& p) override {
      if (p.file == 2) test::WriteFile(changing_, MakeLibrary({MakeRecord("new", "", "m")}));
    }
    void ItemFinished(const TItemReport& item) override {
      results.push_back(item.run.failure.kind);
      class TGiveUp : public TWaitHooks {
        bool Stopped() override { return true; }
      } giveUp;
      TSharedFile other;
      TFileKind kind;
      std::string err;
      taken.push_back(other.Open(shared_, &giveUp, &kind, &err) == TFailureKind::kInterrupted);
    }
    std::vector<TFailureKind> results;
    std::vector<bool> taken;  // whether the file was held by the batch then

   private:
    std::string shared_, changing_;
  } observer(shared, sources[1]);
  TBatchOptions options;
  options.convert.AppendMode = true;
  options.folder = out.path();
  const TBatchReport report = RunBatch(sources, options, &observer);
  EXPECT_EQ(report.converted, 2u);
  EXPECT_EQ(report.failed, 1u);
  EXPECT_EQ(report.kept.failure.kind, TFailureKind::kNone);
  EXPECT_EQ(observer.results,
            (std::vector<TFailureKind>{TFailureKind::kNone, TFailureKind::kSourceChanged,
                                       TFailureKind::kNone}));
  EXPECT_EQ(observer.taken, (std::vector<bool>{true, true, true}));
  EXPECT_EQ(test::ReadFile(shared), "earlier\r\none\t//m\r\nthree\t//m\r\n");
  // Let go at its end.
  TSharedFile after;
  TFileKind kind;
  std::string err;
  EXPECT_EQ(after.Open(shared, nullptr, &kind, &err), TFailureKind::kNone) << err;
}

}  // namespace
}  // namespace gds
