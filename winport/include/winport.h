// winport: the Windows interfaces that Tarnel is written against.
//
// On Windows this header only pulls in the system headers. Everywhere else it
// declares the same names and winport implements them over POSIX, so the
// libraries above it never ask which operating system they run on. winport is
// a shared library of its own, loaded once per process: windows, message
// queues, handlers and the last error are process-wide state that every Tarnel
// library must see as one.
//
// Wide text (wchar_t) holds UTF-16 code units in every element on every
// platform; a character beyond U+FFFF is two elements, a surrogate pair.
//
// A few operations that Windows has no name for are winport's own; they start
// with "Wp" and are marked as such below. Tests use them as seams.
#ifndef TARNEL_WINPORT_H
#define TARNEL_WINPORT_H

#include "winport_export.h"

#ifdef _WIN32
#include <commctrl.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>
#else

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

// ---------------------------------------------------------------------------
// Types and constants

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef int INT;
typedef uint32_t ULONG;
typedef uint64_t ULONGLONG;
typedef WORD LANGID;
typedef intptr_t LONG_PTR;
typedef uintptr_t UINT_PTR;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef int32_t LONG;
typedef void* HANDLE;
typedef void* LPVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef wchar_t WCHAR;
typedef wchar_t* LPWSTR;
typedef const wchar_t* LPCWSTR;
typedef BOOL* LPBOOL;
typedef struct HWND__* HWND;
typedef struct HINSTANCE__* HINSTANCE;
typedef struct HMENU__* HMENU;
typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define MAX_PATH 260

// Message boxes
#define MB_OK 0x00000000u
#define MB_ICONERROR 0x00000010u
#define IDOK 1

// Window placement
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_NORMAL 1
#define SW_SHOWMINIMIZED 2
#define SW_MAXIMIZE 3
#define SW_SHOWMAXIMIZED 3
#define SW_SHOW 5
#define SW_MINIMIZE 6
#define SW_RESTORE 9
#define HWND_TOP ((HWND)0)
#define HWND_BOTTOM ((HWND)1)
#define HWND_TOPMOST ((HWND)-1)
#define HWND_NOTOPMOST ((HWND)-2)
#define SWP_NOSIZE 0x0001u
#define SWP_NOMOVE 0x0002u
#define SWP_NOZORDER 0x0004u
#define SWP_SHOWWINDOW 0x0040u
#define SWP_HIDEWINDOW 0x0080u
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define WS_VISIBLE 0x10000000L
#define WS_MINIMIZE 0x20000000L
#define WS_MAXIMIZE 0x01000000L
#define WS_EX_TOPMOST 0x00000008L

// Messages
#define WM_NULL 0x0000u
#define WM_DESTROY 0x0002u
#define WM_CLOSE 0x0010u
#define WM_QUIT 0x0012u
#define WM_TIMER 0x0113u
#define WM_USER 0x0400u
#define WM_APP 0x8000u

// List-view control (report style)
#define WC_LISTVIEWA "SysListView32"
#define LVM_FIRST 0x1000u
#define LVM_GETITEMCOUNT (LVM_FIRST + 4)
#define LVM_INSERTITEMA (LVM_FIRST + 7)
#define LVM_DELETEITEM (LVM_FIRST + 8)
#define LVM_DELETEALLITEMS (LVM_FIRST + 9)
#define LVM_GETCOLUMNA (LVM_FIRST + 25)
#define LVM_INSERTCOLUMNA (LVM_FIRST + 27)
#define LVM_GETITEMTEXTA (LVM_FIRST + 45)
#define LVM_SETITEMTEXTA (LVM_FIRST + 46)
#define LVIF_TEXT 0x0001u
#define LVCF_WIDTH 0x0002u
#define LVCF_TEXT 0x0004u

// winport's own: the built-in list-view keeps its rows in a model of its own
// under a lock of its own. Its LVM_* messages are handled on the thread that
// sends them, from any thread, each before SendMessageA returns, so a sender
// never waits for the control's window thread; a window procedure of the
// host's own keeps the rule of the section "Windows and messages". The window
// thread learns of changes from one coalesced notice, at most about 60 a
// second.
//
// Posted to the thread that owns the list-view (hwnd = the list-view, wParam
// and lParam 0) when rows or texts changed and no notify callback is set; no
// second one is posted while one is still queued.
#define WP_LVN_ROWSCHANGED (WM_APP + 0x3A0)

typedef struct tagLVITEMA {
  UINT mask;
  int iItem;
  int iSubItem;
  UINT state;
  UINT stateMask;
  LPSTR pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
  int iIndent;
  int iGroupId;
  UINT cColumns;
  UINT* puColumns;
  int* piColFmt;
  int iGroup;
} LVITEMA, *LPLVITEMA;

typedef struct tagLVCOLUMNA {
  UINT mask;
  int fmt;
  int cx;
  LPSTR pszText;
  int cchTextMax;
  int iSubItem;
  int iImage;
  int iOrder;
  int cxMin;
  int cxDefault;
  int cxIdeal;
} LVCOLUMNA, *LPLVCOLUMNA;

// Code pages
#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_UTF8 65001u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_ERR_INVALID_CHARS 0x00000080u

// Last-error values
#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_FLAGS 1004u
#define ERROR_INVALID_WINDOW_HANDLE 1400u
#define ERROR_NO_UNICODE_TRANSLATION 1113u

// Waits
#define INFINITE 0xFFFFFFFFu
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu
#define QS_POSTMESSAGE 0x0008u
#define QS_SENDMESSAGE 0x0040u
#define QS_ALLPOSTMESSAGE 0x0100u
#define QS_ALLINPUT 0x04FFu
#define PM_NOREMOVE 0x0000u
#define PM_REMOVE 0x0001u

// Shell
#define SE_ERR_NOASSOC 31

typedef struct tagPOINT {
  LONG x;
  LONG y;
} POINT;

typedef struct tagRECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT, *LPRECT;

typedef struct tagMSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
} MSG, *LPMSG;

typedef struct tagWNDCLASSA {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  void* hIcon;
  void* hCursor;
  void* hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
} WNDCLASSA;

// A critical section is a mutex that its owner thread may enter again; each
// Enter needs its Leave.
typedef struct _CRITICAL_SECTION {
  pthread_mutex_t mutex;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------
// Errors

WINPORT_API DWORD GetLastError(void);
WINPORT_API void SetLastError(DWORD code);

// ---------------------------------------------------------------------------
// Critical sections

WINPORT_API void InitializeCriticalSection(LPCRITICAL_SECTION cs);
WINPORT_API void EnterCriticalSection(LPCRITICAL_SECTION cs);
WINPORT_API BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
WINPORT_API void LeaveCriticalSection(LPCRITICAL_SECTION cs);
WINPORT_API void DeleteCriticalSection(LPCRITICAL_SECTION cs);

// ---------------------------------------------------------------------------
// Events and waits. An event is a HANDLE released with CloseHandle.

WINPORT_API HANDLE CreateEventA(void* security, BOOL manual_reset, BOOL initial_state, LPCSTR name);
WINPORT_API BOOL SetEvent(HANDLE event);
WINPORT_API BOOL ResetEvent(HANDLE event);
WINPORT_API BOOL CloseHandle(HANDLE handle);
WINPORT_API DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
WINPORT_API DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                         DWORD milliseconds);
WINPORT_API void Sleep(DWORD milliseconds);
WINPORT_API DWORD GetTickCount(void);
WINPORT_API DWORD GetCurrentThreadId(void);

// ---------------------------------------------------------------------------
// Windows and messages
//
// A window belongs to the thread that created it. SendMessageA from that thread
// calls the window procedure directly; from another thread it queues the
// message (the built-in list-view's LVM_* messages excepted, see
// WP_LVN_ROWSCHANGED) and blocks until the owner handles it (in GetMessageA, PeekMessageA,
// MsgWaitForMultipleObjects or while the owner itself waits in SendMessageA),
// then returns the procedure's result. A message to a handle that is not, or
// no longer, a window returns 0 at once, and destroying a window releases every
// thread blocked sending to it with the result 0. Windows that a thread still
// owns when it ends are destroyed then.

WINPORT_API WORD RegisterClassA(const WNDCLASSA* window_class);
WINPORT_API HWND CreateWindowExA(DWORD ex_style, LPCSTR class_name, LPCSTR window_name, DWORD style,
                                 int x, int y, int width, int height, HWND parent, HMENU menu,
                                 HINSTANCE instance, LPVOID param);
WINPORT_API BOOL DestroyWindow(HWND hwnd);
WINPORT_API BOOL IsWindow(HWND hwnd);
WINPORT_API DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* process_id);
WINPORT_API LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
WINPORT_API LRESULT SendMessageA(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
WINPORT_API BOOL PostMessageA(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
WINPORT_API BOOL PostThreadMessageA(DWORD thread_id, UINT msg, WPARAM wparam, LPARAM lparam);
WINPORT_API void PostQuitMessage(int exit_code);
// Returns 0 for WM_QUIT, -1 for an invalid call, otherwise nonzero with *msg set.
WINPORT_API BOOL GetMessageA(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max);
WINPORT_API BOOL PeekMessageA(LPMSG msg, HWND hwnd, UINT filter_min, UINT filter_max, UINT remove);
WINPORT_API BOOL TranslateMessage(const MSG* msg);
WINPORT_API LRESULT DispatchMessageA(const MSG* msg);
// Waits for the handles or for input of the calling thread's queue that
// wake_mask names. Messages sent from other threads are always handled while
// it waits. Returns WAIT_OBJECT_0 + i for a signalled handle, WAIT_OBJECT_0 +
// count when posted input (QS_POSTMESSAGE) is queued, or WAIT_TIMEOUT.
WINPORT_API DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all,
                                            DWORD milliseconds, DWORD wake_mask);

WINPORT_API BOOL ShowWindow(HWND hwnd, int cmd_show);
WINPORT_API BOOL SetWindowPos(HWND hwnd, HWND insert_after, int x, int y, int cx, int cy,
                              UINT flags);
WINPORT_API BOOL IsWindowVisible(HWND hwnd);
WINPORT_API BOOL IsIconic(HWND hwnd);
WINPORT_API BOOL IsZoomed(HWND hwnd);
WINPORT_API BOOL GetWindowRect(HWND hwnd, LPRECT rect);
WINPORT_API LONG GetWindowLongA(HWND hwnd, int index);

// The calling thread's active window; none until SetActiveWindow names one of
// its own windows.
WINPORT_API HWND GetActiveWindow(void);
WINPORT_API HWND SetActiveWindow(HWND hwnd);

// winport's own, for the built-in list-view (see WP_LVN_ROWSCHANGED). All may
// be called from any thread; on another window they do nothing and answer 0.
//
// When set, notify is called instead of posting WP_LVN_ROWSCHANGED, coalesced
// in the same way, from a thread of winport's that is not the window thread
// (a host forwards it to its own loop; it must not wait for the window
// thread). It is not called any more once WpListViewSetNotify(list, nullptr,
// nullptr) or DestroyWindow(list) has returned.
typedef void (*WpListViewNotify)(HWND list, void* context);
WINPORT_API void WpListViewSetNotify(HWND list, WpListViewNotify notify, void* context);
// A count that increases on every change of the rows or their texts.
WINPORT_API ULONGLONG WpListViewRevision(HWND list);
// Calls row once per row, in order from the top, under the model's lock: a
// consistent snapshot, during which row must not send messages to the list.
// columns is the row's cells, at least as many as the control has columns; a
// cell never set is "". The texts are valid during the call. Returns the
// revision read.
typedef void (*WpListViewRow)(void* context, int index, int columns, const char* const* texts);
WINPORT_API ULONGLONG WpListViewReadRows(HWND list, WpListViewRow row, void* context);

// ---------------------------------------------------------------------------
// Message boxes. A box goes to the process's handler; the default one writes
// "caption: text" and a line feed to standard error in UTF-8 and answers IDOK.

WINPORT_API int MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
typedef int (*WpMessageBoxHandler)(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
// winport's own: installs handler (null restores the default); returns the old one.
WINPORT_API WpMessageBoxHandler WpSetMessageBoxHandler(WpMessageBoxHandler handler);

// ---------------------------------------------------------------------------
// Shell. ShellExecuteA goes to the process's handler. The default one handles
// "explorer.exe" with "/select,PATH": when a graphical session is present it
// runs xdg-open on PATH's folder, given as one argument with no shell between;
// otherwise, and for anything else, it does nothing. Results above 32 mean
// success, as on Windows.

WINPORT_API HINSTANCE ShellExecuteA(HWND hwnd, LPCSTR verb, LPCSTR file, LPCSTR parameters,
                                    LPCSTR directory, int show_cmd);
typedef HINSTANCE (*WpShellExecuteHandler)(HWND hwnd, LPCSTR verb, LPCSTR file, LPCSTR parameters,
                                           LPCSTR directory, int show_cmd);
// winport's own: installs handler (null restores the default); returns the old one.
WINPORT_API WpShellExecuteHandler WpSetShellExecuteHandler(WpShellExecuteHandler handler);
// winport's own: the result a handler gives for a call it carried out.
WINPORT_API HINSTANCE WpShellExecuteDone(void);
// winport's own: starts program (looked up in PATH when it names no folder)
// with no arguments and no shell, detached from the caller: in a session of
// its own, its standard streams on the null device, outliving the caller.
// 0, or -1 with *error (may be null) the errno.
WINPORT_API int WpStartDetached(LPCSTR program, int* error);
// winport's own: the PATH of an "explorer.exe" call (the name in any case)
// with the parameters "/select,PATH", pointing into parameters; null for any
// other call.
WINPORT_API LPCSTR WpExplorerSelectPath(LPCSTR file, LPCSTR parameters);

// ---------------------------------------------------------------------------
// Language. Read from LC_ALL, then LC_MESSAGES, then LANG at every call.

WINPORT_API LANGID GetSystemDefaultLangID(void);

// ---------------------------------------------------------------------------
// Code pages. The ANSI and OEM code pages are UTF-8 here.

WINPORT_API int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR src, int src_len,
                                    LPWSTR dst, int dst_len);
WINPORT_API int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR src, int src_len,
                                    LPSTR dst, int dst_len, LPCSTR default_char,
                                    LPBOOL used_default);

// ---------------------------------------------------------------------------
// File system

// Copies the current directory (no trailing separator) and returns its length;
// when size is too small, returns the size needed including the terminator.
WINPORT_API DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer);
WINPORT_API BOOL PathFileExistsA(LPCSTR path);
// TRUE unless path is absolute: it begins with a separator ('/' or '\') or
// a drive ("C:"). Null and "" are relative.
WINPORT_API BOOL PathIsRelativeA(LPCSTR path);
WINPORT_API BOOL CreateDirectoryA(LPCSTR path, void* security);
WINPORT_API UINT GetSystemDirectoryA(LPSTR buffer, UINT size);

// winport's own: the native path separator, '/' here.
WINPORT_API char WpPathSeparator(void);
// winport's own: the folder under which default save paths go, with a trailing
// separator, copied like GetCurrentDirectoryA. On Windows it is the drive root of
// the system directory ("C:\"); here it is the user's home directory.
WINPORT_API DWORD WpGetSaveRoot(DWORD size, LPSTR buffer);
// winport's own test seam: with a directory such as "D:\Windows\System32",
// GetSystemDirectoryA reports it, WpGetSaveRoot gives the Windows rule's answer
// (its first three characters) and WpPathSeparator gives '\'. Null undoes it.
WINPORT_API void WpSetSystemDirectory(LPCSTR directory);
// winport's own: writes all size bytes of data into the open file at offset,
// leaving its position and any buffered bytes alone (several threads may write
// one file at different offsets at once). 0 when all were written, else -1
// with errno set.
WINPORT_API int WpFileWriteAt(FILE* file, const void* data, size_t size, uint64_t offset);
// winport's own: cuts (or extends) the open file to size bytes. 0, or -1
// with errno set.
WINPORT_API int WpFileTruncate(FILE* file, uint64_t size);
// winport's own: the bytes that may still be written to the file system
// holding the open file, by a writer without the system's reserve (free
// blocks available to anyone, times their size), into *bytes. 0, or -1 with
// errno set when the file system does not tell.
WINPORT_API int WpFileFreeSpace(FILE* file, uint64_t* bytes);

// winport's own: how WpOpenDownloadFile opens a download's file.
#define WP_OPEN_REPLACE 0           // made when missing, emptied when there
#define WP_OPEN_APPEND 1            // made when missing, written at its end
#define WP_OPEN_KEEP 2              // made when missing, kept as it is (written at offsets)
// winport's own: why WpOpenDownloadFile refused a path, beside errno values.
#define WP_OPEN_SYMBOLIC_LINK (-1)  // its last part is a symbolic link
#define WP_OPEN_NOT_REGULAR (-2)    // a folder, a device, a FIFO or a socket
#define WP_OPEN_IN_USE (-3)         // another download's stream holds the file
// winport's own: opens path for writing a download into, as mode says. A
// symbolic link as the path's last part is never followed (not even to make
// a missing target), and the opened file must be a regular file: a link or
// a FIFO swapped in at the last moment is refused, never written through or
// waited on. The stream holds the file for itself as long as it is open (a
// lock of its own open file, seen by other processes and by other opens of
// this one): a file that another such stream holds is refused as
// WP_OPEN_IN_USE, and an existing file is emptied only once it passed these
// checks. (On a file system without locks the file is opened unheld.)
// The stream belongs to the caller (fclose). Null when refused, with *error
// (if error is not null) one of the WP_OPEN_ reasons or the errno of the open.
WINPORT_API FILE* WpOpenDownloadFile(LPCSTR path, int mode, int* error);
// winport's own: 1 when the regular file at path (a symbolic link is not
// followed) is held by a stream of WpOpenDownloadFile, of this process or
// another; 0 otherwise, a missing file included.
WINPORT_API int WpFileInUse(LPCSTR path);
// winport's own: 1 when the open file has no name left in any folder (it
// was deleted, or replaced by a rename, while it was open); 0 otherwise.
WINPORT_API int WpFileDeleted(FILE* file);
// winport's own: the user the calling process runs as (its effective user
// id), as the kernel compares it with a peer's (WpSocketPeerUser).
WINPORT_API DWORD WpCurrentUser(void);
// winport's own: why WpGetPrivateFolder refused a folder, beside errno values.
#define WP_PRIVATE_NOT_FOLDER (-1)  // a symbolic link, or not a folder
#define WP_PRIVATE_NOT_OWNED (-2)   // owned by another user
#define WP_PRIVATE_OPEN (-3)        // its group or other users may reach into it
// winport's own: the folder private to the user for what no other user may
// reach (sockets that hand over secrets, say), copied into buffer like
// GetCurrentDirectoryA (no trailing separator; the size needed when size is
// too small). It is the session's runtime folder ($XDG_RUNTIME_DIR) when that
// is an absolute path to a folder, not a symbolic link, owned by the user and
// closed to its group and to others; otherwise the folder name (one path
// part, no separator) in the system's temporary folder ("/tmp/name"), made
// with mode 0700 when missing, and then used only when it is a folder, not a
// symbolic link, owned by the user and closed to group and others. *error
// (not null) is 0 when the folder copied may be used; else it is one of the
// WP_PRIVATE_ reasons or the errno of making or examining it, and the folder
// copied is the one refused (empty for a name that is not one path part,
// with EINVAL).
WINPORT_API DWORD WpGetPrivateFolder(LPCSTR name, DWORD size, LPSTR buffer, int* error);
// winport's own: a stream that writes to the open descriptor as it is (1 is
// standard output): at its position, in its append mode, never reopened nor
// truncated. Closing the stream leaves descriptor open. Null when
// descriptor is not open for writing, with *error the errno, or
// WP_OPEN_IN_USE when it is a regular file that a stream of
// WpOpenDownloadFile holds (devices, pipes and sockets are never held).
WINPORT_API FILE* WpOpenDescriptorStream(int descriptor, int* error);
// winport's own: writes size bytes of data as the file path, readable and
// writable by the user alone (mode 0600), whole or not at all: they go to a
// new file beside it that then takes path's place, so a reader never sees
// half of it and an earlier file's mode or owner does not carry over. 0, or
// -1 with *error (if error is not null) the errno.
WINPORT_API int WpWritePrivateFile(LPCSTR path, const void* data, size_t size, int* error);

// ---------------------------------------------------------------------------
// Strings

WINPORT_API int _stricmp(const char* a, const char* b);
WINPORT_API int _strnicmp(const char* a, const char* b, size_t n);

// ---------------------------------------------------------------------------
// Sockets (Windows Sockets over BSD sockets)
//
// The BSD calls that Windows Sockets shares (socket, bind, connect, listen,
// accept, recv, shutdown, getsockname, getpeername, getsockopt, setsockopt,
// inet_addr, getaddrinfo) are the system's own and come from the headers
// below. winport adds what Windows Sockets has on top: the handle type and its
// sentinels, closesocket, ioctlsocket, the Windows Sockets error codes, and
// two operations of its own for what BSD sockets do differently (time-outs
// in milliseconds, sends that never raise SIGPIPE).

#ifdef __cplusplus
}  // extern "C"
#endif
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#ifdef __cplusplus
extern "C" {
#endif

// A socket handle holds the descriptor; INVALID_SOCKET (all ones) holds none.
typedef UINT_PTR SOCKET;
#define INVALID_SOCKET ((SOCKET)(~(UINT_PTR)0))
#define SOCKET_ERROR (-1)

// How for shutdown.
#define SD_RECEIVE 0
#define SD_SEND 1
#define SD_BOTH 2

// Windows Sockets error codes that WSAGetLastError reports.
#define WSAEINTR 10004
#define WSAEBADF 10009
#define WSAEACCES 10013
#define WSAEFAULT 10014
#define WSAEINVAL 10022
#define WSAEMFILE 10024
#define WSAEWOULDBLOCK 10035
#define WSAEINPROGRESS 10036
#define WSAEALREADY 10037
#define WSAENOTSOCK 10038
#define WSAEDESTADDRREQ 10039
#define WSAEMSGSIZE 10040
#define WSAEPROTOTYPE 10041
#define WSAENOPROTOOPT 10042
#define WSAEPROTONOSUPPORT 10043
#define WSAESOCKTNOSUPPORT 10044
#define WSAEOPNOTSUPP 10045
#define WSAEPFNOSUPPORT 10046
#define WSAEAFNOSUPPORT 10047
#define WSAEADDRINUSE 10048
#define WSAEADDRNOTAVAIL 10049
#define WSAENETDOWN 10050
#define WSAENETUNREACH 10051
#define WSAENETRESET 10052
#define WSAECONNABORTED 10053
#define WSAECONNRESET 10054
#define WSAENOBUFS 10055
#define WSAEISCONN 10056
#define WSAENOTCONN 10057
#define WSAESHUTDOWN 10058
#define WSAETIMEDOUT 10060
#define WSAECONNREFUSED 10061
#define WSAEHOSTDOWN 10064
#define WSAEHOSTUNREACH 10065
#define WSASYSNOTREADY 10091
#define WSANOTINITIALISED 10093
#define WSAHOST_NOT_FOUND 11001
#define WSATRY_AGAIN 11002
#define WSANO_RECOVERY 11003
#define WSANO_DATA 11004

typedef struct WSAData {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
} WSADATA, *LPWSADATA;

#ifndef MAKEWORD
#define MAKEWORD(low, high) ((WORD)(((BYTE)(low)) | ((WORD)((BYTE)(high))) << 8))
#endif

// Nothing needs starting here: WSAStartup fills data (when given) with the
// requested version and returns 0; WSACleanup returns 0.
WINPORT_API int WSAStartup(WORD version, LPWSADATA data);
WINPORT_API int WSACleanup(void);

// Closes the descriptor; 0, or SOCKET_ERROR with the code set.
WINPORT_API int closesocket(SOCKET s);
// FIONREAD stores the count of bytes ready to read; FIONBIO sets (nonzero) or
// clears non-blocking mode. 0, or SOCKET_ERROR with the code set.
WINPORT_API int ioctlsocket(SOCKET s, long command, unsigned long* argument);

// The calling thread's Windows Sockets error: the code that WSASetLastError
// stored, or, after a failed system call, errno mapped to its Windows Sockets
// code (EALREADY gives WSAEALREADY, ECONNREFUSED WSAECONNREFUSED, EAGAIN from
// an expired SO_RCVTIMEO WSAEWOULDBLOCK, EPIPE WSAECONNRESET, ...); 0 when
// neither happened. Unmapped errno values pass through unchanged.
WINPORT_API int WSAGetLastError(void);
WINPORT_API void WSASetLastError(int code);
// winport's own: the Windows Sockets code for an errno value.
WINPORT_API int WpWsaErrorFromErrno(int error);
// winport's own: the Windows Sockets code for a getaddrinfo result
// (EAI_NONAME gives WSAHOST_NOT_FOUND, EAI_AGAIN WSATRY_AGAIN, ...).
WINPORT_API int WpWsaErrorFromGai(int gai_error);

// winport's own: SO_SNDTIMEO or SO_RCVTIMEO (at SOL_SOCKET) given in
// milliseconds, as Windows Sockets takes them; 0 means none. 0, or
// SOCKET_ERROR with the code set.
WINPORT_API int WpSetSocketTimeout(SOCKET s, int option, DWORD milliseconds);
// winport's own: send as Windows Sockets sends. A peer that has gone away
// gives SOCKET_ERROR (WSAECONNRESET), never a SIGPIPE that would end the
// process. Returns the bytes sent, or SOCKET_ERROR with the code set.
WINPORT_API int WpSocketSend(SOCKET s, const void* buffer, int length, int flags);
// winport's own: recv as Windows Sockets receives. Returns the bytes read, 0
// at the peer's orderly end, or SOCKET_ERROR with the code set.
WINPORT_API int WpSocketReceive(SOCKET s, void* buffer, int length, int flags);
// winport's own: connect as Windows Sockets connects. 0, or SOCKET_ERROR with
// the code set (WSAETIMEDOUT once SO_SNDTIMEO has passed).
WINPORT_API int WpSocketConnect(SOCKET s, const struct sockaddr* address, int length);
// winport's own: connect, giving up once milliseconds have passed (0: as
// WpSocketConnect) with SOCKET_ERROR and WSAETIMEDOUT; a socket whose connect
// has failed so is of no further use and is to be closed. The socket's
// blocking mode is the same after the call as before. 0, or SOCKET_ERROR with
// the code set.
WINPORT_API int WpSocketConnectWithin(SOCKET s, const struct sockaddr* address, int length,
                                      DWORD milliseconds);
// winport's own: WpSocketConnectWithin (milliseconds 0: no limit) that also
// gives up, with SOCKET_ERROR and WSAEINTR, once stop(context) returns
// nonzero. stop is asked before the connect begins and then at least every
// 50 ms while it is pending, on the calling thread; null never stops. A
// socket whose connect was stopped so is to be closed.
WINPORT_API int WpSocketConnectUnless(SOCKET s, const struct sockaddr* address, int length,
                                      DWORD milliseconds, int (*stop)(void* context),
                                      void* context);
// winport's own: starts a connect on a socket that never waits (FIONBIO
// set). 0 when it connected at once; SOCKET_ERROR with WSAEWOULDBLOCK while
// it goes on (the socket turns writable once it has ended, and
// WpSocketConnectResult tells how); SOCKET_ERROR with another code when it
// failed at once.
WINPORT_API int WpSocketConnectStart(SOCKET s, const struct sockaddr* address, int length);
// winport's own: how a connect begun by WpSocketConnectStart has ended,
// once its socket is writable: 0 connected, or SOCKET_ERROR with its code.
WINPORT_API int WpSocketConnectResult(SOCKET s);
// winport's own: the address family a socket was made with (AF_INET,
// AF_INET6, ...), bound or not; SOCKET_ERROR with the code set when s is not
// a socket.
WINPORT_API int WpSocketFamily(SOCKET s);
// winport's own: the user (as WpCurrentUser gives it) that the process at the
// other end of the connected local socket s ran as when the connection was
// made, as the kernel recorded it (SO_PEERCRED), in *user. 0, or SOCKET_ERROR
// with the code set (WSAENOTSOCK, or WSAEINVAL when s is not connected or not
// a local socket).
WINPORT_API int WpSocketPeerUser(SOCKET s, DWORD* user);
// winport's own: a stream socket connected to the local socket named path
// in the file system, in *s (closesocket ends it). 0, or SOCKET_ERROR with
// the code set (WSAECONNREFUSED when nothing listens there, WSAEINVAL for
// an empty path or one too long for a local socket's name).
WINPORT_API int WpLocalConnect(LPCSTR path, SOCKET* s);
// Waiting for readiness of several sockets at once, as WSAPoll does. events
// and revents take the system's POLLIN, POLLOUT, POLLERR, POLLHUP and
// POLLNVAL bits; an entry whose fd is INVALID_SOCKET is ignored. Returns the
// number of entries with revents set, 0 when timeout milliseconds (negative:
// no limit) passed first, or SOCKET_ERROR with the code set. A signal that
// the process catches does not end the wait early.
typedef struct WSAPOLLFD {
  SOCKET fd;
  short events;
  short revents;
} WSAPOLLFD;
WINPORT_API int WSAPoll(WSAPOLLFD* fds, ULONG count, INT timeout);
// winport's own: a connected pair of stream sockets, the usual way to wake a
// thread that waits in WSAPoll. 0, or SOCKET_ERROR with the code set.
WINPORT_API int WpSocketPair(SOCKET pair[2]);

// winport's own: a set of sockets that several threads wait on at once, each
// armed once: the first wait that finds an armed socket readable (or ended,
// or failed) hands its key to that one thread, and the socket is not reported
// again until it is armed again. A socket that is closed leaves the set.
typedef struct WpPoller WpPoller;
// The key a wait reports after WpPollerWake.
#define WP_POLLER_WAKE (~(uint64_t)0)
// A new, empty set; null with the code set when none can be made.
WINPORT_API WpPoller* WpCreatePoller(void);
WINPORT_API void WpDestroyPoller(WpPoller* poller);
// Adds s with key, or arms it again (with key) when it is in the set already.
// 0, or SOCKET_ERROR with the code set.
WINPORT_API int WpPollerArm(WpPoller* poller, SOCKET s, uint64_t key);
// WpPollerArm for the readiness of events (POLLIN, POLLOUT or both): a
// socket armed for POLLOUT is reported once it can be written to (a connect
// that has ended, room for a send), or has ended or failed.
WINPORT_API int WpPollerArmFor(WpPoller* poller, SOCKET s, uint64_t key, short events);
// Takes s out of the set. 0, or SOCKET_ERROR with the code set.
WINPORT_API int WpPollerRemove(WpPoller* poller, SOCKET s);
// Makes one waiting thread (or the next one to wait) return WP_POLLER_WAKE.
// Wake-ups that no thread has taken yet count as one.
WINPORT_API int WpPollerWake(WpPoller* poller);
// Waits up to timeout milliseconds (negative: no limit) for an armed socket
// to be ready, or for a wake-up: 1 with *key set, 0 when the time passed, or
// SOCKET_ERROR with the code set. A signal does not end the wait early.
WINPORT_API int WpPollerWait(WpPoller* poller, uint64_t* key, INT timeout);

// A signal that the host process catches never fails WpSocketSend,
// WpSocketReceive or WpSocketConnect, as no signal reaches a Windows Sockets
// call; a blocking call still ends once the socket's time-out has passed.

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // _WIN32
#endif  // TARNEL_WINPORT_H
