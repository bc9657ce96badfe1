/*
 * Supplies what surrounds the window's real work. Icons come from the theme or are painted at four
 * sizes with the palette's text colour; the About box is filled with the versions of the libraries
 * in use; one Qt translator at a time is held in a static pointer and swapped on each load. The
 * command line is turned into one action with its links and message, by a reader that keeps no
 * state and so can be run twice on different argument lists.
 */
#include "frame.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLibraryInfo>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPixmap>
#include <QRegularExpression>
#include <QSslSocket>
#include <QTranslator>
#include <memory>

#include "desktop_text.h"
#include "language_rule.h"
#include "sqlite3.h"
#include "task_checks.h"

#ifndef TARNEL_VERSION
// Both fall-backs have to be string literals, as does a value given by the build, because
// QStringLiteral takes them below.
#define TARNEL_VERSION "0"
#endif
#ifndef TARNEL_LICENCE
#define TARNEL_LICENCE "MIT"
#endif

namespace tarnel_desktop {
namespace {

// Paints into a square of s pixels with a margin m of 15% on each side, leaving w for the shape: s
// = 24 gives m = 3.6 and w = 16.8. Shapes are set out in fractions of these, so they scale with s.
// The caller sets the pen; filled shapes borrow its colour, as no brush is set.
void Draw(QPainter& p, Glyph glyph, int s) {
  const double m = s * 0.15, w = s - 2 * m;
  const QRectF box(m, m, w, w);
  switch (glyph) {
    case Glyph::kNew:  // a plus
      p.drawLine(QPointF(s / 2.0, m), QPointF(s / 2.0, s - m));
      p.drawLine(QPointF(m, s / 2.0), QPointF(s - m, s / 2.0));
      break;
    case Glyph::kPaste:  // a board with a sheet
      p.drawRect(box.adjusted(0, w * 0.1, -w * 0.2, 0));
      p.drawRect(box.adjusted(w * 0.35, w * 0.4, 0, 0));
      break;
    case Glyph::kStart: {  // a triangle pointing right
      QPainterPath path;
      path.moveTo(m * 1.5, m);
      path.lineTo(s - m, s / 2.0);
      path.lineTo(m * 1.5, s - m);
      path.closeSubpath();
      p.fillPath(path, p.pen().color());
      break;
    }
    case Glyph::kStop:  // a square
      p.fillRect(box.adjusted(w * 0.1, w * 0.1, -w * 0.1, -w * 0.1), p.pen().color());
      break;
    case Glyph::kRemove:  // a cross
    case Glyph::kQuit:
      p.drawLine(box.topLeft(), box.bottomRight());
      p.drawLine(box.topRight(), box.bottomLeft());
      // Quit is the same cross as remove, told apart by the frame around it.
      if (glyph == Glyph::kQuit) p.drawRect(box);
      break;
    case Glyph::kOpen:  // a sheet with a folded corner
      p.drawRect(box.adjusted(w * 0.15, 0, -w * 0.15, 0));
      p.drawLine(QPointF(m + w * 0.3, m + w * 0.4), QPointF(m + w * 0.7, m + w * 0.4));
      p.drawLine(QPointF(m + w * 0.3, m + w * 0.65), QPointF(m + w * 0.7, m + w * 0.65));
      break;
    case Glyph::kFolder: {  // a folder
      QPainterPath path;
      path.moveTo(m, s - m);
      path.lineTo(m, m + w * 0.15);
      path.lineTo(m + w * 0.4, m + w * 0.15);
      path.lineTo(m + w * 0.5, m + w * 0.3);
      path.lineTo(s - m, m + w * 0.3);
      path.lineTo(s - m, s - m);
      path.closeSubpath();
      p.drawPath(path);
      break;
    }
    case Glyph::kCopy:  // two sheets
      p.drawRect(box.adjusted(0, 0, -w * 0.35, -w * 0.35));
      p.drawRect(box.adjusted(w * 0.35, w * 0.35, 0, 0));
      break;
    case Glyph::kRefresh:  // a circling arrow
      // Qt counts arcs in sixteenths of a degree, anticlockwise from three o'clock. This one runs
      // from 30 to 330 degrees, leaving a gap at the right where the two lines make the arrow's
      // head.
      p.drawArc(box, 30 * 16, 300 * 16);
      p.drawLine(QPointF(s - m, m + w * 0.1), QPointF(s - m, m + w * 0.4));
      p.drawLine(QPointF(s - m, m + w * 0.4), QPointF(s - m - w * 0.3, m + w * 0.4));
      break;
    case Glyph::kAbout:  // an i in a ring
      p.drawEllipse(box);
      p.drawLine(QPointF(s / 2.0, m + w * 0.45), QPointF(s / 2.0, m + w * 0.8));
      // A point is as large as the pen is wide, and round only because DrawnIcon asks for round
      // caps.
      p.drawPoint(QPointF(s / 2.0, m + w * 0.25));
      break;
    case Glyph::kFind:  // a lens
      p.drawEllipse(QRectF(m, m, w * 0.6, w * 0.6));
      p.drawLine(QPointF(m + w * 0.55, m + w * 0.55), QPointF(s - m, s - m));
      break;
    case Glyph::kSelectAll:  // a dashed frame
      // The dashed pen stays set afterwards, which touches no other glyph since each pixmap gets
      // its own painter.
      p.setPen(QPen(p.pen().color(), p.pen().widthF(), Qt::DashLine));
      p.drawRect(box);
      break;
    case Glyph::kWatch:  // an eye
      p.drawEllipse(QRectF(m, s * 0.3, w, s * 0.4));
      p.drawEllipse(QRectF(s / 2.0 - s * 0.1, s / 2.0 - s * 0.1, s * 0.2, s * 0.2));
      break;
  }
}

}  // namespace

QIcon DrawnIcon(Glyph glyph) {
  QIcon icon;
  // Read once per call, so an icon made earlier keeps the colour the palette had then.
  QColor color = QApplication::palette().color(QPalette::WindowText);
  for (int size : {16, 22, 24, 32}) {
    QPixmap pixmap(size, size);
    // A new pixmap's contents are undefined until filled.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The line is a twelfth of the size but at least 1.5 pixels: 1.5 at 16 (not 1.33), 2 at 24.
    painter.setPen(QPen(color, qMax(1.5, size / 12.0), Qt::SolidLine, Qt::RoundCap));
    Draw(painter, glyph, size);
    // Painting has to end before the icon takes the pixmap.
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

QIcon ActionIcon(const char* theme_name, Glyph glyph) {
  QIcon themed = QIcon::fromTheme(QString::fromLatin1(theme_name));
  return themed.isNull() ? DrawnIcon(glyph) : themed;
}

// The box deletes itself once closed, so the returned pointer must not be used after that.
QWidget* ShowAbout(QWidget* parent) {
  auto* box = new QMessageBox(parent);
  box->setObjectName("about_box");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(Tr("About Tarnel"));
  box->setIconPixmap(QIcon::fromTheme("tarnel-desktop").pixmap(64, 64));
  box->setTextFormat(Qt::RichText);
  // The text is HTML, hence the escaping of each value put into it. Passing the values to one arg
  // call also keeps a "%2" inside the first from being taken for a place to fill.
  box->setText(QString("<h3>Tarnel %1</h3><p>%2</p>")
                   .arg(QStringLiteral(TARNEL_VERSION).toHtmlEscaped(),
                        Tr("A download manager for Linux.").toHtmlEscaped()));
  // The three version calls report the libraries loaded at run time, which may be newer than those
  // built against.
  box->setInformativeText(
      QString("<p>%1</p><p>%2</p><ul><li>Qt %3</li><li>SQLite %4</li><li>%5</li>"
              "<li>uriparser</li></ul>")
          .arg(Tr("Licence: %1").arg(QStringLiteral(TARNEL_LICENCE)).toHtmlEscaped(),
               Tr("Built with:").toHtmlEscaped(), QString::fromLatin1(qVersion()).toHtmlEscaped(),
               QString::fromLatin1(sqlite3_libversion()).toHtmlEscaped(),
               QSslSocket::sslLibraryVersionString().toHtmlEscaped()));
  box->setStandardButtons(QMessageBox::Close);
  // Unlike exec, open returns at once.
  box->open();
  return box;
}

bool LoadQtTranslations() {
  static QTranslator* installed = nullptr;
  // The old translator goes before the language is looked at, so a change away from Chinese
  // removes it too.
  if (installed != nullptr) {
    QCoreApplication::removeTranslator(installed);
    delete installed;
    installed = nullptr;
  }
  if (!tarnel_language::SystemIsChinese()) return false;
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(QStringLiteral("qtbase_zh_CN"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    return false;
  // installTranslator does not take ownership; the static pointer does, until the next call. A
  // translator that failed to load was freed on return.
  installed = translator.release();
  QCoreApplication::installTranslator(installed);
  return true;
}

bool LinkShaped(const QString& text) {
  static const QRegularExpression kLinkShape("^[A-Za-z][A-Za-z0-9+.-]*://\\S");
  return kLinkShape.match(text).hasMatch();
}

// Main calls this twice: before Qt's application exists it heeds only help and version, since Qt's
// own options are still in the list and would be refused; the second call, without them, decides
// the rest.
CommandLine ReadCommandLine(const QStringList& arguments) {
  CommandLine line;
  bool options = true;
  QStringList refused;
  for (const QString& argument : arguments) {
    // Only the first "--" is dropped. After it "--help" is a plain word, and is refused as not
    // being a link.
    if (options && argument == "--") {
      options = false;
      continue;
    }
    if (options && (argument == "--help" || argument == "-h")) {
      // Help and version return at once, whichever comes first, even if earlier words were
      // refused.
      line.action = CommandLine::kHelp;
      line.links.clear();
      line.message =
          Tr("Usage: tarnel-desktop [OPTION]... [LINK]...\n"
             "The desktop window of the Tarnel download manager.\n"
             "\n"
             "Links (http:// and https://) are downloaded into the save folder; "
             "with a window\nrunning already, they are handed to it.\n"
             "\n"
             "  -h, --help     show this help and exit\n"
             "  -V, --version  show the version and exit\n"
             "  --             what follows is links, even when it begins with -\n"
             "  --install-browser-hosts    let the browsers' extension hand downloads over\n"
             "  --uninstall-browser-hosts  remove what --install-browser-hosts wrote\n");
      return line;
    }
    if (options && (argument == "--version" || argument == "-V")) {
      line.action = CommandLine::kVersion;
      line.links.clear();
      line.message = QString("tarnel-desktop %1\n").arg(QStringLiteral(TARNEL_VERSION));
      return line;
    }
    if (options && argument.startsWith('-')) {
      refused << Tr("%1: not an option of tarnel-desktop (see --help)").arg(argument);
      continue;
    }
    // Link-shaped words go to the window, whose checks say what is wrong
    // with one it cannot download; a word, a file name or a path never does.
    if (!LinkShaped(argument)) {
      refused << Tr("%1: not a link: %2").arg(argument, LinkProblem(argument));
      continue;
    }
    line.links << argument;
  }
  // One bad argument cancels all the links, but the loop has gone on to the end, so the message
  // gives a line for each bad one.
  if (!refused.isEmpty()) {
    line.action = CommandLine::kRefused;
    line.links.clear();
    for (const QString& why : refused) line.message += "tarnel-desktop: " + why + "\n";
  }
  return line;
}

}  // namespace tarnel_desktop
