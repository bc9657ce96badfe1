/*
 * Checks a link and a file name before a download is made from them, and picks a free path for the
 * file. Both checks return the first problem found as a sentence for the user, or an empty string
 * when there is none, so the order of the tests decides which message is shown. LinkProblem
 * unwraps the link, then tests scheme, host and port in turn, using SchemeOf and UsableHost. It
 * reads the authority itself and takes only the port from the engine's parser.
 */
#include "task_checks.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>
#include <set>
#include <string>
#include <vector>

#include "TarnelHttpParser.h"
#include "TarnelSaveName.h"
#include "desktop_text.h"
#include "link_check.h"

namespace tarnel_desktop {
namespace {

// The scheme of link as written ("ftp" of "ftp://x"), or empty.
QString SchemeOf(const QString& link) {
  // "example.com:80/f" yields "example.com" here, as dots are allowed in a scheme; the caller
  // therefore looks for "://" as well.
  int colon = link.indexOf(':');
  if (colon <= 0) return QString();
  QString scheme = link.left(colon);
  for (QChar c : scheme)
    if (!c.isLetterOrNumber() && c != '+' && c != '-' && c != '.') return QString();
  return scheme;
}

// A host name of letters, digits and hyphens in dot-separated labels (an
// international name as its ASCII form), or an IPv4 or bracketed IPv6
// address.
bool UsableHost(const QString& host) {
  if (host.startsWith('[')) {
    if (!host.endsWith(']')) return false;
    QHostAddress address;
    // The protocol test refuses an IPv4 address in brackets.
    return address.setAddress(host.mid(1, host.size() - 2)) &&
           address.protocol() == QAbstractSocket::IPv6Protocol;
  }
  // The limits of 253 and 63 apply to the ASCII form, which can be longer than the name as typed.
  QString ascii = QString::fromLatin1(QUrl::toAce(host, QUrl::AceProcessingOption{}));
  if (ascii.isEmpty() || ascii.size() > 253) return false;
  for (const QString& label : ascii.split('.')) {
    if (label.isEmpty() || label.size() > 63 || label.startsWith('-') || label.endsWith('-'))
      return false;
    // isLetterOrNumber alone would accept letters beyond ASCII.
    for (QChar c : label)
      if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != '-') return false;
  }
  return true;
}

}  // namespace

QString LinkProblem(const QString& link) {
  QString given = link.trimmed();
  if (given.isEmpty()) return Tr("The link is empty");
  QString plain = UnwrapLink(given);
  if (plain.isEmpty()) return Tr("The wrapped link could not be decoded");
  QString scheme = SchemeOf(plain).toLower();
  if (!plain.contains("://") || scheme.isEmpty())
    return Tr("The link has no scheme; it should begin with http:// or https://");
  if (scheme != "http" && scheme != "https")
    return Tr("Links of the scheme %1: cannot be downloaded, only http:// and https://")
        .arg(SchemeOf(plain));
  // The engine's own split of the link: what it would connect to.
  QByteArray bytes = plain.toUtf8();
  // A vector adds no terminator of its own, so the zero is appended by hand.
  std::vector<char> text(bytes.begin(), bytes.end());
  text.push_back('\0');
  ParseUrlObj* parsed = TarnelHttpParser::AllocParseUrlObj();
  if (parsed == nullptr) return QString();
  TarnelHttpParser::ParseUrl(text.data(), parsed);
  // Without a "/" behind the host the parser leaves the host as it was:
  // the authority is read here then.
  QString rest = plain.mid(plain.indexOf("://") + 3);
  const int end = rest.indexOf(QRegularExpression("[/?#]"));
  QString authority = end < 0 ? rest : rest.left(end);
  // Copied out before the parsed object is freed.
  int port = parsed->port;
  TarnelHttpParser::FreeParseUrlObj(parsed);
  int at = authority.lastIndexOf('@');
  if (at >= 0) authority = authority.mid(at + 1);
  QString host = authority;
  QString port_text;
  // The colons inside an IPv6 address are not port separators: "[::1]:8080" gives host "[::1]" and
  // port "8080".
  if (host.startsWith('[')) {
    int close = host.indexOf(']');
    if (close >= 0 && close + 1 < host.size() && host[close + 1] == ':') {
      port_text = host.mid(close + 2);
      host = host.left(close + 1);
    }
  } else if (host.contains(':')) {
    port_text = host.mid(host.lastIndexOf(':') + 1);
    host = host.left(host.lastIndexOf(':'));
  }
  if (host.isEmpty()) return Tr("The link names no host");
  if (!UsableHost(host)) return Tr("\"%1\" is not a host name or address").arg(host);
  // Tells "host:" from "host", which both leave port_text empty; only the first is refused.
  if (authority.contains(':') && !authority.startsWith('[') && port_text.isEmpty())
    return Tr("The port is empty; it must be a number from 1 to 65535");
  if (!port_text.isEmpty()) {
    bool number = !port_text.isEmpty();
    for (QChar c : port_text) number &= c >= '0' && c <= '9';
    // The length is tested before the conversion, which keeps the number within an int; "000080"
    // is refused for its six characters.
    if (!number || port_text.size() > 5 || port_text.toInt() < 1 || port_text.toInt() > 65535)
      return Tr("The port \"%1\" is not a number from 1 to 65535").arg(port_text);
  }
  // The parser's port counts only when a slash follows the host, for the reason given above.
  if (port <= 0 && plain.indexOf('/', plain.indexOf("://") + 3) >= 0)
    return Tr("The port is not a number from 1 to 65535");
  if (!IsDownloadable(plain)) return Tr("The link cannot be downloaded");
  return QString();
}

// Surrounding spaces matter only to the first test; the name is otherwise judged as given.
QString NameProblem(const QString& name) {
  if (name.trimmed().isEmpty()) return Tr("The file name is empty");
  if (name.contains('/')) return Tr("A file name cannot hold \"/\"");
  if (name == "." || name == "..") return Tr("\"%1\" is not a file name").arg(name);
  for (QChar c : name)
    if (c.unicode() < 0x20 || c.unicode() == 0x7f)
      return Tr("A file name cannot hold control characters");
  // Counted in UTF-8 bytes, not characters: 128 times "é" makes 256 bytes and is refused.
  if (name.toUtf8().size() > 255) return Tr("The file name is longer than 255 bytes");
  // Case is ignored and a "-" suffix counts too, so "vxdownload.db-wal" is refused while
  // "VXDownload.db.zip" passes.
  for (const char* own : {"VXDownload.db", "VXDownDone.db"})
    if (name.compare(QLatin1String(own), Qt::CaseInsensitive) == 0 ||
        name.startsWith(QLatin1String(own) + "-", Qt::CaseInsensitive))
      return Tr("%1 is a file of the download history; choose another name").arg(name);
  return QString();
}

// FreePath makes the choice; a path listed twice in taken counts once in the set.
QString FreeName(const QString& folder, const QString& name, const QStringList& taken) {
  std::set<std::string> busy;
  for (const QString& path : taken) busy.insert(path.toStdString());
  return QString::fromStdString(
      TarnelSaveName::FreePath(folder.toStdString(), name.toStdString(), false, busy));
}

}  // namespace tarnel_desktop
