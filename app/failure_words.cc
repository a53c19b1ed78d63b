/*
 * Turns the result of a failed conversion, or a notice from a run, into one Chinese sentence for
 * the window. A failure's sentence is built in two parts: a table keyed by the failure kind says
 * what went wrong, and a clause keyed by the target's fate is joined to its end. Small helpers
 * supply the fragments that vary within a kind, such as what stands at a path or why a dictionary
 * is kept. Names are passed through gds::Printable before they enter a sentence, and the code
 * keeps no state between calls.
 */
#include "app/failure_words.h"

#include "convert/printable.h"
#include "convert/system.h"

namespace window {

namespace {

// Returns a bracketed suffix to put straight after a path, so "/a" that is a folder reads
// "/a（是一个文件夹）". A missing or regular file gives an empty string, which lets callers append the
// result without a test.
const char* KindText(gds::TFileKind kind) {
  switch (kind) {
    case gds::TFileKind::kFolder:
      return "（是一个文件夹）";
    case gds::TFileKind::kDevice:
      return "（是一个设备）";
    case gds::TFileKind::kOther:
      return "（是管道或套接字）";
    case gds::TFileKind::kMissing:
      return "";
    case gds::TFileKind::kRegular:
      return "";
  }
  return "";
}

// What stands where the journal's hidden record goes.
const char* StrangerText(gds::TStranger stranger) {
  // The result follows "是" in the kJournalInTheWay sentence, so it must be a noun phrase and never
  // empty. kOtherFile and kNone therefore share the general phrase at the end.
  switch (stranger) {
    case gds::TStranger::kLink:
      return "一个符号链接";
    case gds::TStranger::kNotRegular:
      return "管道、套接字、设备或文件夹";
    case gds::TStranger::kOtherUser:
      return "其他用户的文件";
    case gds::TStranger::kMoreNames:
      return "另有其他名字的文件（硬链接）";
    case gds::TStranger::kOtherFile:
    case gds::TStranger::kNone:
      break;
  }
  return "不是本程序创建的文件";
}

// Gives a noun phrase to follow "已有" in the kOtherLayout sentence. The column count is used for
// CSV and tabbed lines but not for Anki: 3 columns of CSV read "3 列的 CSV".
std::string LayoutText(const gds::TLayout& held) {
  switch (held.lines) {
    case gds::TLineLayout::kAnki:
      return "Anki 笔记";
    case gds::TLineLayout::kCsv:
      return std::to_string(held.columns) + " 列的 CSV";
    case gds::TLineLayout::kTabs:
      break;
  }
  return std::to_string(held.columns) + " 列以制表符分隔的行";
}

// The names a failure's words use, as UTF-8 that cannot forge a line or
// reorder the words around them.
struct TNames {
  // The reason carries its own leading colon, and is empty when the system gave none. Sentences
  // can thus append it unconditionally, at the end or in the middle, without leaving a stray
  // colon.
  explicit TNames(const gds::TFailure& f)
      : source(gds::Printable(f.source)),
        target(gds::Printable(f.target)),
        other(gds::Printable(f.other)),
        folder(gds::Printable(f.folder)),
        reason(f.reason.empty() ? "" : "：" + gds::Utf8FromSystemText(f.reason)) {}
  // These are owned strings, all built whatever the kind; a sentence picks the ones it needs.
  std::string source, target, other, folder, reason;
};

// Why a dictionary folder at the target is not replaced.
std::string DictionaryText(const gds::TFailure& f, const TNames& n) {
  using R = gds::TDictionaryRefusal;
  // Each phrase follows the folder's name and a colon, so "它" and "其中" refer to that folder. Four
  // of the reasons read n.other, which must then be filled in; for kOtherTypes it holds the
  // definition types, not a path.
  switch (f.dictionary) {
    case R::kLink:
      return "它是一个符号链接，为保留这个链接，已拒绝，未写入任何内容";
    case R::kPartUnreadable:
      return "无法读取其中的 " + n.other + "，未替换";
    case R::kNotWhole:
      return "其中的词典不完整（应有 .ifo、.idx 和 .dict 三个文件），未替换";
    case R::kForeignFile:
      return "其中有 " + n.other + "，它不属于词典，未替换";
    case R::kForeignEntry:
      return "其中有 " + n.other + "，它不是词典的文件，未替换";
    case R::kIndexCut:
      return "其中词典的索引不完整，未替换";
    case R::kIndexPastDefinitions:
      return "其中词典的索引指向释义之外，未替换";
    case R::kOtherDefinitions:
      return "其中词典的释义含有音标和词义以外的内容，未替换";
    case R::kOtherTypes:
      return "其中词典的释义类型为 " + n.other + "，不是音标和词义，未替换";
    // Listed by name instead of under a default, so that a compiler warning about unhandled
    // enumerators can point out a new reason that has no words here.
    case R::kNone:
    case R::kCount:
      break;
  }
  return "未替换";
}

// What to do instead, where an export cannot be replaced.
constexpr char kAppend[] = "。请改用追加方式";

// What went wrong: one situation per kind. A flat table, long as the list of kinds.
// NOLINTNEXTLINE(readability-function-size)
std::string KindWords(const gds::TFailure& f, std::string_view codePage) {
  using K = gds::TFailureKind;
  // Sentences take their names from n, not from f, since only n's copies have been made printable.
  const TNames n(f);
  switch (f.kind) {
    case K::kSourceUnreadable:
      return "无法读取词库 " + n.source + n.reason;
    case K::kSourceNotRegular:
      return "不是普通文件，无法作为词库读取：" + n.source + KindText(f.fileKind);
    case K::kNoLibraryInFolder:
      return "文件夹中没有词库（.gds 文件）：" + n.source;
    case K::kSourceChanged:
      return "词库 " + n.source + " 在转换过程中被其他程序改动，已放弃";
    case K::kTargetIsSource:
      return "导出文件就是词库本身，已拒绝：" + n.target;
    case K::kTargetHoldsSource:
      return "导出文件夹 " + n.target + " 中有词库本身，已拒绝，未替换：" + n.source;
    case K::kTargetIsOtherSource:
      return "导出文件 " + n.target + " 是同批转换的词库 " + n.other + "，已拒绝：" + n.source;
    case K::kOutputIsSource:
      return "标准输出就是词库本身，已拒绝：" + n.source;
    case K::kOutputIsOtherSource:
      return "标准输出是同批转换的词库 " + n.other + "，已拒绝：" + n.source;
    case K::kTargetsCollide:
      return "导出文件 " + n.target + " 与 " + n.other + " 的导出文件相同，已拒绝：" + n.source;
    case K::kTargetNotRegular:
      return "导出位置不是普通文件，无法写入：" + n.target + KindText(f.fileKind);
    case K::kTargetReadOnly:
      return "导出文件 " + n.target + " 是只读的，不能替换";
    case K::kTargetOtherOwner:
      return "导出文件 " + n.target + " 属于其他用户，替换后将归你所有，已拒绝" + kAppend;
    case K::kFolderReadOnly:
      // The reason sits mid-sentence here: with "R" as the reason it reads "不允许写入新文件：R，无法写入".
      // kAppend opens with its own full stop, so nothing before it may end in punctuation.
      return "文件夹 " + n.folder + " 不允许写入新文件" + n.reason + "，无法写入 " + n.target +
             kAppend;
    case K::kFolderReadOnlyOverExport:
      return "文件夹 " + n.folder + " 不允许写入新文件" + n.reason + "，无法替换 " + n.target +
             kAppend;
    case K::kFolderSticky:
      return "在文件夹 " + n.folder + " 中只有文件的所有者才能替换 " + n.target + kAppend;
    case K::kTargetForeignLink:
      return "导出位置 " + n.target +
             " 是共享文件夹中属于其他用户的链接，不跟随，已拒绝，未写入任何内容";
    case K::kTargetForeignFile:
      return "导出文件 " + n.target +
             " 属于其他用户，位于共享文件夹中，不追加，已拒绝，未写入任何内容";
    case K::kTargetLinkedFile:
      return "导出文件 " + n.target +
             " 还有其他名字（硬链接），位于共享文件夹中，可能是其他用户把你自己的文件链接到了这里，"
             "不追加，已拒绝，未写入任何内容";
    case K::kTargetAppendOnly:
      return "无法追加到导出文件 " + n.target +
             "：文件系统把它标记为只能追加（chattr +a），转换失败时写入的行无法再取出，已拒绝，"
             "未写入任何内容";
    case K::kTargetImmutable:
      return "无法追加到导出文件 " + n.target +
             "：文件系统把它标记为不可更改（chattr +i），已拒绝，未写入任何内容";
    case K::kJournalInTheWay:
      return "无法追加到导出文件 " + n.target + "：本程序存放追加记录的位置 " + n.other + " 是" +
             StrangerText(f.stranger) + "，不是本程序的记录，保持原样，已拒绝，未写入任何内容";
    case K::kTargetChanged:
      return "导出文件 " + n.target +
             " 在检查之后被其他程序创建、替换或移动，本次导出没有放入，它保持那个程序留下的样子";
    case K::kNoFileLocks:
      return "文件夹 " + n.folder + " 不支持文件锁，请把导出放到另一个文件夹";
    // "同上" points back to an earlier message, and the folder is not named here, so this reads
    // properly only after a kNoFileLocks message for the same folder.
    case K::kNoFileLocksAgain:
      return "未转换 " + n.source + "：文件夹不支持文件锁，同上";
    case K::kCannotKeepJournal:
      return "无法写入 " + n.target + "：无法在它旁边保存追加记录" + n.reason;
    case K::kTargetReplaced:
      return "导出文件 " + n.target + " 在转换过程中被其他程序替换或删除，本次的内容没有加入";
    case K::kOtherEncoding:
      // Both branches are made std::string because codePage is a string_view, which would not join
      // to the text with + directly. Any encoding other than kUtf8 is named by codePage.
      return "导出文件 " + n.target + " 已是 " +
             (f.encoding == gds::TTextEncoding::kUtf8 ? std::string("UTF-8")
                                                      : std::string(codePage)) +
             " 编码，不能混入另一种编码的文本，已拒绝";
    case K::kOtherLayout:
      return "导出文件 " + n.target + " 已有" + LayoutText(f.held) +
             "，与本次写入的行格式不同，不能混入，已拒绝";
    case K::kNoHomeFolder:
      return "找不到桌面文件夹：没有主文件夹（未设置 HOME）";
    case K::kNoDesktop:
      return "找不到桌面文件夹" + n.reason;
    case K::kFolderMissing:
      return "文件夹 " + n.folder + " 不存在，无法导出 " + n.source;
    case K::kFolderNotAFolder:
      return "无法把 " + n.source + " 导出到 " + n.folder + "：它不是文件夹";
    case K::kFolderUnusable:
      return "无法把 " + n.source + " 导出到文件夹 " + n.folder + n.reason;
    case K::kFolderUnlisted:
      return "无法把 " + n.source + " 导出到文件夹 " + n.folder + "：无法查看其中的文件" + n.reason;
    case K::kPartUnopened:
      return "无法把 " + n.source + " 导出到文件夹 " + n.folder + "：无法打开其中的 " + n.other +
             n.reason;
    case K::kFolderForeignLink:
      return "无法把 " + n.source + " 导出到文件夹 " + n.folder + "：路径上的 " + n.other +
             " 是共享文件夹中属于其他用户的链接，不跟随，已拒绝，未写入任何内容";
    case K::kDictionaryRefused:
      return "无法把 " + n.source + " 导出到文件夹 " + n.folder + "：" + DictionaryText(f, n);
    case K::kDictionaryTooBig:
      return "无法写入 " + n.target + "：释义超过 4 GiB，StarDict 词典的索引无法容纳";
    case K::kNoFreeName:
      return "无法写入 " + n.target + "：找不到可用的名字来建立新文件夹";
    case K::kNoCodePage:
      return "系统没有 " + std::string(codePage) + " 代码页，无法转换" + n.reason;
    case K::kCannotOpenTarget:
    case K::kWriteFailed:
      return "无法写入 " + n.target + n.reason;
    case K::kReadFailed:
      return "读取词库 " + n.source + " 时出错" + n.reason;
    case K::kInterrupted:
      return "转换被中断：" + n.source;
    // No sentence exists for these two, so the bare source name is returned. The tests recognise
    // an unworded kind by its matching the kNone text, so a real kind must not return the same.
    case K::kNone:
    case K::kCount:
      break;
  }
  return n.source;
}

// What became of the target, the same for every kind.
std::string FateWords(const gds::TRunResult& run) {
  // The result is appended without a test, so fates that need no remark return an empty string.
  switch (run.fate) {
    case gds::TTargetFate::kUnchanged:
      return "（导出未改动）";
    case gds::TTargetFate::kOthersWrote:
      return "（其他程序同时写入了导出文件，本次写入的内容无法取出）";
    case gds::TTargetFate::kLeftover:
      // The path comes last, with nothing after it. It belongs to the run, not to the failure, so
      // TNames has not covered it and it is made printable here.
      return "（导出未改动），未完成的文件留在 " + gds::Printable(run.leftover);
    case gds::TTargetFate::kUntouched:  // nothing of it was at stake
      return "";
    case gds::TTargetFate::kStreamed:  // the window writes to no stream
      return "";
    case gds::TTargetFate::kMade:  // a success: the done text says so
    case gds::TTargetFate::kReplaced:
    case gds::TTargetFate::kAppended:
      return "";
  }
  return "";
}

}  // namespace

// The fate clause is joined with no separator, which is why the kind's words carry no closing full
// stop: an interrupted "/a.gds" with an unchanged target reads "转换被中断：/a.gds（导出未改动）". codePage is
// copied into the text where used, so it need only outlive the call.
std::string FailureText(const gds::TRunResult& run, std::string_view codePage) {
  return KindWords(run.failure, codePage) + FateWords(run);
}

// A flat table, long as the list of notices.
// NOLINTNEXTLINE(readability-function-size)
std::string NoticeText(const gds::TNotice& notice, std::string_view codePage) {
  using K = gds::TNoticeKind;
  const std::string source = gds::Printable(notice.source);
  const std::string target = gds::Printable(notice.target);
  // What the count measures depends on the kind: bytes removed for kEarlierHealed, a position in
  // the file for kEarlierNotOwn, invalid bytes for kBytesReplaced, and the length of the partial
  // record for kRecordCut. The other kinds ignore it.
  const std::string count = gds::GroupedDigits(notice.count);
  switch (notice.kind) {
    case K::kEarlierHealed:
      return target + "：之前一次转换被中断，其 " + count + " 字节已删除";
    case K::kEarlierChangedSince:
      return target + "：之前一次转换被中断，但此后文件已被其他程序修改，保持原样";
    case K::kEarlierNotOwn:
      return target + "：之前一次转换在第 " + count +
             " 字节处被中断，但其后的内容不全是它写入的（其他程序在其后写入，或词库已更改或不在），"
             "文件保持原样";
    case K::kBytesReplaced:
      return source + "：" + count + " 个无效的 " + std::string(codePage) +
             " 字节已写作替换字符 U+FFFD";
    case K::kOldDictionaryLeft:
      return source + "：旧词典无法删除，留在 " + gds::Printable(notice.other);
    case K::kHeaderShort:
      // The size comes from the constant, so the wording follows if the constant changes; the
      // notice's own count is not shown.
      return source + "：比词库的 " + std::to_string(gds::kHeaderSize) +
             " 字节文件头还短，没有条目";
    case K::kRecordCut:
      return source + "：最后一条记录不完整（只有 " + count + " 字节，应有 " +
             std::to_string(gds::kRecordSize) + " 字节），已尽量转换";
    case K::kSameAsEarlier:
      return source + "：与 " + gds::Printable(notice.other) + " 是同一个词库，只转换一次";
    case K::kCount:
      break;
  }
  // As with failures, the bare source name stands for a notice without words, and the tests
  // compare against it.
  return source;
}

}  // namespace window
