// The kinds of file the side list groups downloads by, told by a name's
// extension and, for the extensions not listed, by the MIME type the
// desktop's database gives the name; and the icon the rows show for a name.
#ifndef TARNEL_DESKTOP_FILE_TYPES_H
#define TARNEL_DESKTOP_FILE_TYPES_H

#include <QIcon>
#include <QString>

namespace tarnel_desktop {

enum class FileType { kCompressed, kDocuments, kMusic, kPictures, kPrograms, kVideo, kOther };
constexpr int kFileTypeCount = 6;  // the kinds before kOther

// The kind of a file named name (its extension, then its MIME type by name
// alone: the file need not exist). Any thread.
FileType TypeOfName(const QString& name);
// "Compressed", "Documents"... in the user's language; the settings' key
// ("compressed", "documents"...).
QString FileTypeText(FileType type);
const char* FileTypeKey(FileType type);
// The theme's icon for name's MIME type, its generic icon else, a plain file
// icon else. The window's thread (icons are cached per MIME type).
QIcon IconOfName(const QString& name);

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_FILE_TYPES_H
