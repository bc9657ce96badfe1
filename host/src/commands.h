// tarndown's commands. Each takes the arguments after its name and returns
// the process's exit code: 0 success, 1 a download or operation failed (on
// the wire, for get), 2 a usage error or a link that cannot be downloaded,
// 3 a name that does not resolve or a connection that cannot be made, 4 TLS,
// 5 an HTTP error status (or a redirect loop), 6 a local file error, 7 a
// proxy that failed, 8 a proxy that refused its login, 9 a server that
// refused the login, 130 interrupted.
#ifndef TARNDOWN_COMMANDS_H
#define TARNDOWN_COMMANDS_H

#include <string>
#include <vector>

namespace tarndown {

using Args = std::vector<std::string>;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitConnection = 3;
constexpr int kExitTls = 4;
constexpr int kExitHttp = 5;
constexpr int kExitLocalFile = 6;
constexpr int kExitProxy = 7;
constexpr int kExitProxyAuth = 8;
constexpr int kExitLogin = 9;
constexpr int kExitInterrupted = 130;

// The exit code for a download that failed with an engine cause.
int ExitCodeOfCause(int cause);

int RunGet(const Args& args);
int RunList(const Args& args);
int RunRemove(const Args& args);
int RunResume(const Args& args);
int RunProbe(const Args& args);
int RunLink(const Args& args);
int RunZip(const Args& args);
int RunUnzip(const Args& args);

// A usage error of command: one line that says what is wrong, and one that
// says where the options are explained; never the whole usage.
void UsageError(const char* command, const std::string& why);

// Error boxes go to standard error as "tarndown: caption: text".
void RouteErrorBoxesToStderr();

}  // namespace tarndown

#endif  // TARNDOWN_COMMANDS_H
