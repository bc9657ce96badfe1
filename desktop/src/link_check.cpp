/*
 * Turns what the new-task dialog holds into a task to start, or into the first failure with its
 * error box. CheckTask splits the text with LinksOf, measures links and paths in UTF-8 bytes plus
 * one for the terminator, then unwraps each link and tests the plain form with IsDownloadable. It
 * writes *out after the last check has passed, so a failure leaves *out as it was.
 */
#include "link_check.h"

#include <QUrl>
#include <vector>

#include "TASK_INFO.h"
#include "TarnelPathParser.h"
#include "TarnelUrlsParser.h"
#include "VXErrorMsgBox.h"
#include "unwrap_link.h"

namespace tarnel_desktop {
namespace {

// Longest save path the engine's task record holds, terminator included.
constexpr int kMaxSavePath = sizeof(TASK_INFO::save_path);

}  // namespace

QString UnwrapLink(const QString& link) {
  std::string unwrapped = tarnel_parser::UnwrapLink(link.toUtf8().toStdString());
  return unwrapped.empty() ? QString() : QString::fromUtf8(unwrapped.c_str());
}

QStringList LinksOf(const QString& text) {
  QStringList links;
  for (const QString& line : text.split('\n')) {
    QString link = line.trimmed();
    if (!link.isEmpty()) links << link;
  }
  return links;
}

bool IsDownloadable(const QString& link) {
  if (link.startsWith("http://", Qt::CaseInsensitive)) return link.size() > 7;
  if (link.startsWith("https://", Qt::CaseInsensitive)) return link.size() > 8;
  return false;
}

QString ProposedName(const QString& link) {
  QUrl url(link);
  QString name = url.fileName(QUrl::FullyDecoded);
  return name.isEmpty() ? QStringLiteral("index.html") : name;
}

CheckFailure CheckTask(const QString& links_text, const QString& name, const QString& folder,
                       CheckedTask* out) {
  TarnelPathParser paths;
  QStringList given = LinksOf(links_text);
  if (given.isEmpty()) {
    VXErrorMsgBox::ShowDownUrlEmptyErrorMsg();
    return CheckFailure::kLinkEmpty;
  }
  for (const QString& link : given) {
    if (!paths.IsMaxUrlLength(link.toUtf8().size() + 1)) {
      VXErrorMsgBox::ShowDownUrlTooLongErrorMsg();
      return CheckFailure::kLinkTooLong;
    }
  }
  QString dir = folder.trimmed();
  if (dir.isEmpty()) {
    VXErrorMsgBox::ShowSavePathEmptyErrorMsg();
    return CheckFailure::kSavePathEmpty;
  }
  while (dir.size() > 1 && dir.endsWith('/')) dir.chop(1);
  // A name counts for a single link: several links under one name would share one save path.
  QString one_name = given.size() == 1 ? name.trimmed() : QString();
  // The engine's record holds the whole path; a name the server proposes
  // needs room too, so a folder leaves at least a file name's room.
  QString whole = dir + "/" + (one_name.isEmpty() ? QStringLiteral("x") : one_name);
  // Bytes are counted, not characters: a folder of 10 bytes and the name a.zip need 10 + 1 + 5 + 1
  // = 17.
  if (whole.toUtf8().size() + 1 > kMaxSavePath ||
      (!one_name.isEmpty() && !paths.IsMaxPathLength(one_name.toUtf8().size() + 1))) {
    VXErrorMsgBox::ShowSavePathTooLongErrorMsg();
    return CheckFailure::kSavePathTooLong;
  }
  QStringList links;
  for (const QString& link : given) {
    QString plain = UnwrapLink(link);
    // The length is tested again because the plain link is another string than the one measured
    // above.
    if (plain.isEmpty() || !IsDownloadable(plain) ||
        !paths.IsMaxUrlLength(plain.toUtf8().size() + 1)) {
      VXErrorMsgBox::ShowInvalidUrlErrorMsg();
      return CheckFailure::kInvalidLink;
    }
    links << plain;
  }
  out->links = links;
  out->folder = dir;
  out->save_path = one_name.isEmpty() ? QString() : dir + "/" + one_name;
  return CheckFailure::kNone;
}

}  // namespace tarnel_desktop
