/*
 * Tells a file's kind and its icon from the name alone, without reading the file. For the kind,
 * the last suffix is tried against a fixed table; what the table misses goes to Qt's MIME
 * database, and the kind made from its answer is kept in a map behind a mutex, so several threads
 * can ask at once. Icons are kept per MIME type in a second map that has no lock, so that part
 * belongs to one thread.
 */
#include "file_types.h"

#include <QApplication>
#include <QHash>
#include <QMimeDatabase>
#include <QStyle>
#include <mutex>

#include "desktop_text.h"

namespace tarnel_desktop {
namespace {

// TypeOfName compares suffix exactly with a lower-cased string, so an entry with a capital or a
// dot in it would never match.
struct Extension {
  const char* suffix;  // lower case, without the dot
  FileType type;
};

// The usual suffixes, so that a name is told without the MIME database
// (which may be missing or thin on a small system).
constexpr Extension kExtensions[] = {
    {"zip", FileType::kCompressed}, {"rar", FileType::kCompressed},
    {"7z", FileType::kCompressed},  {"tar", FileType::kCompressed},
    {"gz", FileType::kCompressed},  {"tgz", FileType::kCompressed},
    {"bz2", FileType::kCompressed}, {"xz", FileType::kCompressed},
    {"zst", FileType::kCompressed}, {"lz", FileType::kCompressed},
    {"pdf", FileType::kDocuments},  {"doc", FileType::kDocuments},
    {"docx", FileType::kDocuments}, {"odt", FileType::kDocuments},
    {"xls", FileType::kDocuments},  {"xlsx", FileType::kDocuments},
    {"ods", FileType::kDocuments},  {"ppt", FileType::kDocuments},
    {"pptx", FileType::kDocuments}, {"odp", FileType::kDocuments},
    {"txt", FileType::kDocuments},  {"md", FileType::kDocuments},
    {"epub", FileType::kDocuments}, {"rtf", FileType::kDocuments},
    {"mp3", FileType::kMusic},      {"flac", FileType::kMusic},
    {"ogg", FileType::kMusic},      {"opus", FileType::kMusic},
    {"wav", FileType::kMusic},      {"m4a", FileType::kMusic},
    {"aac", FileType::kMusic},      {"png", FileType::kPictures},
    {"jpg", FileType::kPictures},   {"jpeg", FileType::kPictures},
    {"gif", FileType::kPictures},   {"webp", FileType::kPictures},
    {"svg", FileType::kPictures},   {"bmp", FileType::kPictures},
    {"tiff", FileType::kPictures},  {"deb", FileType::kPrograms},
    {"rpm", FileType::kPrograms},   {"appimage", FileType::kPrograms},
    {"exe", FileType::kPrograms},   {"msi", FileType::kPrograms},
    {"apk", FileType::kPrograms},   {"flatpak", FileType::kPrograms},
    {"snap", FileType::kPrograms},  {"run", FileType::kPrograms},
    {"sh", FileType::kPrograms},    {"mp4", FileType::kVideo},
    {"mkv", FileType::kVideo},      {"webm", FileType::kVideo},
    {"avi", FileType::kVideo},      {"mov", FileType::kVideo},
    {"m4v", FileType::kVideo},      {"wmv", FileType::kVideo},
    {"iso", FileType::kCompressed},
};

// Three families are told by the type's prefix. The other tests mostly use inherits, which also
// accepts types derived from the one named and its aliases; the first match wins, so the order
// decides for a type that fits two tests.
FileType TypeOfMime(const QMimeType& mime) {
  const QString name = mime.name();
  if (name.startsWith("audio/")) return FileType::kMusic;
  if (name.startsWith("image/")) return FileType::kPictures;
  if (name.startsWith("video/")) return FileType::kVideo;
  auto is = [&mime](const char* other) { return mime.inherits(QString::fromLatin1(other)); };
  if (is("application/x-executable") || is("application/x-sharedlib") ||
      is("application/x-msdownload") || is("application/vnd.debian.binary-package") ||
      is("application/x-rpm") || is("application/x-shellscript"))
    return FileType::kPrograms;
  if (is("application/zip") || is("application/x-tar") || is("application/gzip") ||
      is("application/x-7z-compressed") || is("application/x-xz") || is("application/x-bzip2") ||
      is("application/vnd.rar") || is("application/x-compressed-tar"))
    return FileType::kCompressed;
  if (name.startsWith("text/") || is("application/pdf") || is("application/msword") ||
      name.startsWith("application/vnd.oasis.opendocument.") ||
      name.startsWith("application/vnd.openxmlformats-officedocument."))
    return FileType::kDocuments;
  return FileType::kOther;
}

}  // namespace

FileType TypeOfName(const QString& name) {
  // Only what follows the last dot counts: "backup.tar.GZ" gives "gz" and is compressed. A name
  // without a dot skips the table.
  const int dot = name.lastIndexOf('.');
  if (dot >= 0) {
    const QString suffix = name.mid(dot + 1).toLower();
    for (const Extension& e : kExtensions)
      if (suffix == QLatin1String(e.suffix)) return e.type;
  }
  if (name.isEmpty()) return FileType::kOther;
  // The database's answer by suffix, kept: rows are made again many times
  // a second, thousands at a time.
  static std::mutex mutex;
  // Keys are lower-cased suffixes, or "/" and the whole name where there is no dot. The slash
  // keeps the two apart: "makefile" is kept as "/makefile", but "x.makefile" as "makefile".
  static QHash<QString, FileType> known;  // guarded by mutex
  // A name without a dot may be known whole ("README", "Makefile").
  const QString key = dot >= 0 ? name.mid(dot + 1).toLower() : "/" + name;
  {
    // The lock ends with this block, so a slow database lookup holds up no other thread. Two
    // threads may both miss the same key; the later insert then just replaces the earlier one.
    std::lock_guard<std::mutex> lock(mutex);
    auto found = known.constFind(key);
    if (found != known.constEnd()) return found.value();
  }
  const QMimeType mime = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
  // The default type, application/octet-stream, means that no pattern fitted the name. The kOther
  // it gives is kept like any other answer.
  const FileType type = mime.isValid() && !mime.isDefault() ? TypeOfMime(mime) : FileType::kOther;
  std::lock_guard<std::mutex> lock(mutex);
  // At 4096 keys the map stops growing, so odd names cannot fill the memory. Keys already held
  // still answer; a new one is looked up at each call.
  if (known.size() < 4096) known.insert(key, type);
  return type;
}

// The keys do not pass through Tr, so a key once saved still fits after a change of language.
const char* FileTypeKey(FileType type) {
  switch (type) {
    case FileType::kCompressed:
      return "compressed";
    case FileType::kDocuments:
      return "documents";
    case FileType::kMusic:
      return "music";
    case FileType::kPictures:
      return "pictures";
    case FileType::kPrograms:
      return "programs";
    case FileType::kVideo:
      return "video";
    case FileType::kOther:
      break;
  }
  return "other";
}

QString FileTypeText(FileType type) {
  switch (type) {
    case FileType::kCompressed:
      return Tr("Compressed");
    case FileType::kDocuments:
      return Tr("Documents");
    case FileType::kMusic:
      return Tr("Music");
    case FileType::kPictures:
      return Tr("Pictures");
    case FileType::kPrograms:
      return Tr("Programs");
    case FileType::kVideo:
      return Tr("Video");
    case FileType::kOther:
      break;
  }
  return Tr("Other");
}

// The database is asked at each call; what the map saves is the search through the icon theme.
QIcon IconOfName(const QString& name) {
  static QHash<QString, QIcon> cache;
  const QMimeType mime = QMimeDatabase().mimeTypeForFile(name, QMimeDatabase::MatchExtension);
  const QString key = mime.isValid() ? mime.name() : QString();
  auto found = cache.constFind(key);
  if (found != cache.constEnd()) return found.value();
  QIcon icon;
  if (mime.isValid()) {
    // For a PNG the exact icon is image-png and the generic one image-x-generic; many themes have
    // only the second.
    icon = QIcon::fromTheme(mime.iconName());
    if (icon.isNull()) icon = QIcon::fromTheme(mime.genericIconName());
  }
  // The style's own icon needs no theme, and it is kept under the type's key as well.
  if (icon.isNull()) icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
  cache.insert(key, icon);
  return icon;
}

}  // namespace tarnel_desktop
