// Both faces' words for every kind of failure: gds2txt's English and the
// window's Chinese, each with what became of the target.
#include "app/failure_words.h"

#include <gtest/gtest.h>

#include <string>

#include "cli/failure_words.h"

namespace {

using gds::TFailureKind;
using gds::TTargetFate;

// One failure of each kind, as the engine reports it.
gds::TRunResult Failure(TFailureKind kind, TTargetFate fate) {
  gds::TRunResult run;
  run.entries = 7;
  run.fate = fate;
  if (fate == TTargetFate::kLeftover) run.leftover = "/out/.gds2txt-abc123";
  gds::TFailure& f = run.failure;
  f.kind = kind;
  f.source = "/lib/words.gds";
  f.target = "/out/words.txt";
  f.other = "/lib/other.gds";
  f.folder = "/out";
  f.reason = "Permission denied";
  f.fileKind = gds::TFileKind::kFolder;
  f.stranger = gds::TStranger::kLink;
  f.encoding = gds::TTextEncoding::kLibrary;
  f.held.columns = 3;
  f.written.format = gds::TFormatKind::kMnemosyne;
  return run;
}

struct Words {
  TFailureKind kind;
  TTargetFate fate;  // as the engine gives it for this kind
  const char* gds2txt;
  const char* window;
};

// The words of every kind, with the fate the engine gives it most often.
const Words kWords[] = {
    {TFailureKind::kSourceUnreadable, TTargetFate::kUntouched, "cannot read: Permission denied",
     "无法读取词库 /lib/words.gds：Permission denied"},
    {TFailureKind::kSourceNotRegular, TTargetFate::kUntouched, "is a folder, not a library",
     "不是普通文件，无法作为词库读取：/lib/words.gds（是一个文件夹）"},
    {TFailureKind::kNoLibraryInFolder, TTargetFate::kUntouched,
     "is a folder with no library (.gds) in it", "文件夹中没有词库（.gds 文件）：/lib/words.gds"},
    {TFailureKind::kSourceChanged, TTargetFate::kUnchanged,
     "changed while it was being converted; /out/words.txt is as it was",
     "词库 /lib/words.gds 在转换过程中被其他程序改动，已放弃（导出未改动）"},
    {TFailureKind::kTargetIsSource, TTargetFate::kUntouched,
     "its target is the file itself; refused, not overwritten",
     "导出文件就是词库本身，已拒绝：/out/words.txt"},
    {TFailureKind::kTargetHoldsSource, TTargetFate::kUntouched,
     "its target /out/words.txt holds the file itself; refused, not replaced",
     "导出文件夹 /out/words.txt 中有词库本身，已拒绝，未替换：/lib/words.gds"},
    {TFailureKind::kTargetIsOtherSource, TTargetFate::kUntouched,
     "its target /out/words.txt is /lib/other.gds, a FILE of this command; refused, not "
     "overwritten",
     "导出文件 /out/words.txt 是同批转换的词库 /lib/other.gds，已拒绝：/lib/words.gds"},
    {TFailureKind::kOutputIsSource, TTargetFate::kUntouched,
     "it is standard output too (input file is output file); refused",
     "标准输出就是词库本身，已拒绝：/lib/words.gds"},
    {TFailureKind::kOutputIsOtherSource, TTargetFate::kUntouched,
     "standard output is /lib/other.gds, a FILE of this command; refused, nothing written",
     "标准输出是同批转换的词库 /lib/other.gds，已拒绝：/lib/words.gds"},
    {TFailureKind::kTargetsCollide, TTargetFate::kUntouched,
     "its target /out/words.txt is the target of /lib/other.gds too; refused, so that the first "
     "export stays",
     "导出文件 /out/words.txt 与 /lib/other.gds 的导出文件相同，已拒绝：/lib/words.gds"},
    {TFailureKind::kTargetNotRegular, TTargetFate::kUntouched,
     "cannot write /out/words.txt: it is a folder, not a file",
     "导出位置不是普通文件，无法写入：/out/words.txt（是一个文件夹）"},
    {TFailureKind::kTargetReadOnly, TTargetFate::kUnchanged,
     "cannot replace /out/words.txt: it is read-only; /out/words.txt is as it was",
     "导出文件 /out/words.txt 是只读的，不能替换（导出未改动）"},
    {TFailureKind::kTargetOtherOwner, TTargetFate::kUnchanged,
     "cannot replace /out/words.txt: it belongs to another user, and replacing it would make it "
     "yours; /out/words.txt is as it was; use -a, or -d another folder",
     "导出文件 /out/words.txt "
     "属于其他用户，替换后将归你所有，已拒绝。请改用追加方式（导出未改动）"},
    {TFailureKind::kFolderReadOnly, TTargetFate::kUntouched,
     "cannot write /out/words.txt: the folder /out takes no new file (Permission denied); use -a, "
     "or -d another folder",
     "文件夹 /out 不允许写入新文件：Permission denied，无法写入 /out/words.txt。请改用追加方式"},
    {TFailureKind::kFolderReadOnlyOverExport, TTargetFate::kUnchanged,
     "cannot replace /out/words.txt: the folder /out takes no new file (Permission denied); "
     "/out/words.txt is as it was; use -a, or -d another folder",
     "文件夹 /out 不允许写入新文件：Permission denied，无法替换 /out/words.txt。请改用追加方式"
     "（导出未改动）"},
    {TFailureKind::kFolderSticky, TTargetFate::kUnchanged,
     "cannot replace /out/words.txt: in the folder /out only its owner may replace it; "
     "/out/words.txt is as it was; use -a, or -d another folder",
     "在文件夹 /out 中只有文件的所有者才能替换 /out/words.txt。请改用追加方式（导出未改动）"},
    {TFailureKind::kTargetForeignLink, TTargetFate::kUntouched,
     "/out/words.txt is a link that belongs to another user, in a shared folder; refused, not "
     "followed, nothing written; use -d another folder",
     "导出位置 /out/words.txt 是共享文件夹中属于其他用户的链接，不跟随，已拒绝，未写入任何内容"},
    {TFailureKind::kTargetForeignFile, TTargetFate::kUntouched,
     "cannot append to /out/words.txt: it belongs to another user, in a shared folder; refused, "
     "nothing written; use -d another folder",
     "导出文件 /out/words.txt 属于其他用户，位于共享文件夹中，不追加，已拒绝，未写入任何内容"},
    {TFailureKind::kTargetLinkedFile, TTargetFate::kUntouched,
     "cannot append to /out/words.txt: it has other names too (hard links), in a shared folder, "
     "where another user may have linked one of your own files there; refused, nothing written; "
     "use -d another folder",
     "导出文件 /out/words.txt "
     "还有其他名字（硬链接），位于共享文件夹中，可能是其他用户把你自己的文件链接到了这里，不追加，"
     "已拒绝，未写入任何内容"},
    {TFailureKind::kTargetAppendOnly, TTargetFate::kUntouched,
     "cannot append to /out/words.txt: the file system marks it append-only (chattr +a), so the "
     "lines of a run that fails could not be taken out of it again; refused, nothing written; use "
     "-d another folder",
     "无法追加到导出文件 /out/words.txt：文件系统把它标记为只能追加（chattr "
     "+a），转换失败时写入的行无法再取出，已拒绝，未写入任何内容"},
    {TFailureKind::kTargetImmutable, TTargetFate::kUntouched,
     "cannot append to /out/words.txt: the file system marks it immutable (chattr +i); refused, "
     "nothing written; use -d another folder",
     "无法追加到导出文件 /out/words.txt：文件系统把它标记为不可更改（chattr "
     "+i），已拒绝，未写入任何内容"},
    {TFailureKind::kJournalInTheWay, TTargetFate::kUntouched,
     "cannot append to /out/words.txt: /lib/other.gds, where this program keeps the journal of an "
     "append, is a symbolic link, not a journal of its own; it is left alone; refused, nothing "
     "written; use -d another folder",
     "无法追加到导出文件 /out/words.txt：本程序存放追加记录的位置 /lib/other.gds "
     "是一个符号链接，不是本程序的记录，保持原样，已拒绝，未写入任何内容"},
    {TFailureKind::kTargetChanged, TTargetFate::kUntouched,
     "cannot put the export in place: /out/words.txt was made, replaced or moved by another "
     "program after it was checked; it is left as that program made it",
     "导出文件 /out/words.txt "
     "在检查之后被其他程序创建、替换或移动，本次导出没有放入，它保持那个程序留下的样子"},
    {TFailureKind::kNoFileLocks, TTargetFate::kUntouched,
     "/out does not support file locks; use -d with another folder",
     "文件夹 /out 不支持文件锁，请把导出放到另一个文件夹"},
    {TFailureKind::kTargetReplaced, TTargetFate::kUntouched,
     "/out/words.txt was replaced or removed by another program while these lines were written; "
     "they were not added, and /out/words.txt is left as that program made it",
     "导出文件 /out/words.txt 在转换过程中被其他程序替换或删除，本次的内容没有加入"},
    {TFailureKind::kOtherEncoding, TTargetFate::kUntouched,
     "/out/words.txt holds text that is not UTF-8 (BIG5) and these lines are UTF-8; refused, so "
     "that it keeps one encoding (leave out -u, or write elsewhere with -d or without -a)",
     "导出文件 /out/words.txt 已是 BIG5 编码，不能混入另一种编码的文本，已拒绝"},
    {TFailureKind::kOtherLayout, TTargetFate::kUntouched,
     "/out/words.txt holds 3-column tab-separated lines; this run writes 2-column Mnemosyne "
     "lines; refused, so that it keeps one kind of line (write elsewhere with -d or without -a)",
     "导出文件 /out/words.txt 已有3 列以制表符分隔的行，与本次写入的行格式不同，不能混入，已拒绝"},
    {TFailureKind::kNoHomeFolder, TTargetFate::kUntouched,
     "no desktop folder: there is no home folder (HOME is not set); use -d",
     "找不到桌面文件夹：没有主文件夹（未设置 HOME）"},
    {TFailureKind::kNoDesktop, TTargetFate::kUntouched,
     "no desktop folder: Permission denied; use -d", "找不到桌面文件夹：Permission denied"},
    {TFailureKind::kFolderMissing, TTargetFate::kUntouched,
     "cannot write into /out: no such folder", "文件夹 /out 不存在，无法导出 /lib/words.gds"},
    {TFailureKind::kFolderNotAFolder, TTargetFate::kUntouched,
     "cannot write into /out: not a folder", "无法把 /lib/words.gds 导出到 /out：它不是文件夹"},
    {TFailureKind::kFolderUnusable, TTargetFate::kUntouched,
     "cannot write into /out: Permission denied",
     "无法把 /lib/words.gds 导出到文件夹 /out：Permission denied"},
    {TFailureKind::kFolderForeignLink, TTargetFate::kUntouched,
     "cannot write into /out: /lib/other.gds is a link that belongs to another user, in a shared "
     "folder; refused, not followed, nothing written; use -d another folder",
     "无法把 /lib/words.gds 导出到文件夹 /out：路径上的 /lib/other.gds "
     "是共享文件夹中属于其他用户的链接，不跟随，已拒绝，未写入任何内容"},
    {TFailureKind::kCannotOpenTarget, TTargetFate::kUntouched,
     "cannot write /out/words.txt: Permission denied",
     "无法写入 /out/words.txt：Permission denied"},
    {TFailureKind::kWriteFailed, TTargetFate::kLeftover,
     "cannot write /out/words.txt: Permission denied; /out/words.txt is as it was; the unfinished "
     "export is left at /out/.gds2txt-abc123",
     "无法写入 /out/words.txt：Permission denied（导出未改动），未完成的文件留在 "
     "/out/.gds2txt-abc123"},
    {TFailureKind::kReadFailed, TTargetFate::kUnchanged,
     "read error after 7 entries: Permission denied; /out/words.txt is as it was",
     "读取词库 /lib/words.gds 时出错：Permission denied（导出未改动）"},
    {TFailureKind::kInterrupted, TTargetFate::kOthersWrote,
     "interrupted; another program wrote to /out/words.txt meanwhile, so this run's lines could "
     "not be taken out of it",
     "转换被中断：/lib/words.gds（其他程序同时写入了导出文件，本次写入的内容无法取出）"},
};

TEST(FailureWordsTest, EveryKindInBothFaces) {
  for (const Words& w : kWords) {
    const gds::TRunResult run = Failure(w.kind, w.fate);
    EXPECT_EQ(gds2txt::DescribeFailure(run, "BIG5"), w.gds2txt) << static_cast<int>(w.kind);
    EXPECT_EQ(window::FailureText(run, "BIG5"), w.window) << static_cast<int>(w.kind);
  }
  // Every kind is in the table.
  EXPECT_EQ(std::size(kWords), static_cast<std::size_t>(TFailureKind::kInterrupted));
}

// Both faces say what became of the target after any failure, the same
// way for every kind: whether it is as it was, whether another program's
// lines keep this run's in it, and where an unfinished export is left.
TEST(FailureWordsTest, BothFacesSayTheTargetsFate) {
  struct Fate {
    TTargetFate fate;
    const char* gds2txt;  // empty: no clause
    const char* window;
  } const fates[] = {
      {TTargetFate::kUntouched, "", ""},
      {TTargetFate::kStreamed, "", ""},
      {TTargetFate::kUnchanged, "; /out/words.txt is as it was", "（导出未改动）"},
      {TTargetFate::kOthersWrote, "; another program wrote to /out/words.txt meanwhile",
       "（其他程序同时写入了导出文件"},
      {TTargetFate::kLeftover,
       "; /out/words.txt is as it was; the unfinished export is left at /out/.gds2txt-abc123",
       "（导出未改动），未完成的文件留在 /out/.gds2txt-abc123"},
  };
  for (int k = 1; k <= static_cast<int>(TFailureKind::kInterrupted); ++k) {
    for (const Fate& fate : fates) {
      const gds::TRunResult run = Failure(static_cast<TFailureKind>(k), fate.fate);
      const std::string cli = gds2txt::DescribeFailure(run, "GBK");
      const std::string window = window::FailureText(run, "GBK");
      const std::string what =
          std::to_string(k) + "/" + std::to_string(static_cast<int>(fate.fate));
      if (*fate.gds2txt) {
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

}  // namespace
