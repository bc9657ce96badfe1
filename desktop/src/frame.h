// The window's desktop frame: its actions' icons (the icon theme's, else
// small ones drawn here), the About box, Qt's own translations, and the
// command line's --help and --version.
#ifndef TARNEL_DESKTOP_FRAME_H
#define TARNEL_DESKTOP_FRAME_H

#include <QIcon>
#include <QString>
#include <QStringList>

class QWidget;

namespace tarnel_desktop {

// The shapes of the icons drawn when the theme has none.
enum class Glyph {
  kNew,
  kPaste,
  kStart,
  kStop,
  kRemove,
  kOpen,
  kFolder,
  kCopy,
  kRefresh,
  kQuit,
  kAbout,
  kFind,
  kSelectAll,
  kWatch
};

// The theme's icon theme_name, else the glyph drawn in the palette's text
// colour.
QIcon ActionIcon(const char* theme_name, Glyph glyph);
// The glyph alone (the fall-back).
QIcon DrawnIcon(Glyph glyph);

// The About box: version, licence and the libraries used; not waited for,
// deleted once closed. Its object name is "about_box".
QWidget* ShowAbout(QWidget* parent);

// Loads Qt's own translations (its standard buttons and dialogs) for the
// window's language, replacing any loaded before. True when a translation
// was installed (false in English, or when none is found).
bool LoadQtTranslations();

// The command line. Links are what remains once the options are read;
// anything else than a link (an option not known, a word, a file name) is
// refused with the reason, and nothing is handed to a running window.
struct CommandLine {
  enum Action { kRun, kHelp, kVersion, kRefused };
  Action action = kRun;
  QStringList links;
  QString message;  // --help's, --version's text, or why it was refused
};
CommandLine ReadCommandLine(const QStringList& arguments);

// Whether text has the shape of a link ("scheme://..."): what a window
// takes from another instance; anything else is dropped.
bool LinkShaped(const QString& text);

}  // namespace tarnel_desktop

#endif  // TARNEL_DESKTOP_FRAME_H
