// The engine's locks, from the outermost to the innermost. A thread that
// holds one takes only locks further down the list, never one above it.
// No lock is held across a socket's send or receive, a file's I/O, SQLite,
// the start of a program, the host's list-view or a wait for another
// thread, except where an entry says so. Clang checks the annotated ones
// (base/thread_annotations.h: GUARDED_BY, REQUIRES, EXCLUDES).
//
//  1. MultiTaskDown::ccs (CSWrapper, recursive; engine_access.h names it
//     Engine::Turns()): the turns. Held for the bookkeeping of one turn of
//     one task (its report, its end, its removal from the table) and by the
//     host's calls of ReadDataHTTP(S)/ReadHeaderHTTP around a turn; guards
//     the list refill's timing (task_turn.cpp). Rows, list messages, the
//     folder shown and the end callback are posted to the history writer
//     (7), never done under it. Exception: a split download's end waits for
//     the turns of its connections under way (which take none of these
//     locks and never wait for a server) and cuts its file under it
//     (SettleSplit).
//  2. SplitDownload::save_mutex_: one record of a split download's ranges
//     at a time (it posts the record, 7, under it).
//  3. slot_mutex (task_table.cpp, SlotMutex()): the task table's slots and
//     task_count. A record read from a slot stays alive while it is held.
//     Held while a stop or the shut-down shuts connections down (which never
//     blocks), and while a download's own speed limit is set (5).
//  4. SplitDownload::claims_mutex_: which of a split download's connections
//     a turn serves (taken under 3 when a reader job claims one), and
//     SplitDownload::mutex_: its parts and connections; never held
//     together. A connection's turn asks for its next one (the waiter's
//     queue, times and readiness set, 6) under them.
//  5. RateLimiter::mutex_: one speed limit's bucket (the engine's, or one
//     download's).
//  6. The leaves, never held together nor with anything below:
//     - states_mutex (download_states.cpp): the host's snapshot;
//     - TaskWaiter::queue_mutex_: the slots and connections queued for a
//       turn; TaskWaiter::times_mutex_: the turns asked for at a time;
//       TaskWaiter::jobs_mutex_: the reader jobs (it asks the pool for more
//       without it);
//     - walks_mutex (redirect_walk.cpp): the starts' connections that wait
//       for their servers (shut down under it at InterruptStarts);
//     - reserved_mutex (task_record.cpp): the save paths chosen in folders;
//     - logins_mutex (login_cache.cpp): the logins servers accepted (no
//       hashing is done under it);
//     - host_limits_mutex (split_download.cpp): the connections per server;
//     - CookieJar::mutex_ (http/cookie_jar.h): one run's cookies, taken by
//       the starts' hops and the split connections' turns between their
//       I/O, never around it;
//     - callback_mutex (task_failure.cpp): the end callback and its context,
//       which is called without it;
//     - ThreadPool's tpool mutex: the pool's queue; never held with ccs;
//     - the TLS contexts' mutex (SharedClientContext, TlsChannel.cpp): the
//       shared client contexts. Exception: a context's CA files are read
//       under it, once, when it is made.
//  7. HistoryWriter::mutex_ (history_writer.h): the history's queue of jobs.
//     Posting takes it under 1 and 2; the writer's thread holds no engine
//     lock while it performs a job (SQLite, list messages, the folder shown,
//     the end callback).
//  8. g_open_mutex (running_table.cpp): opening the tables. Exception: SQLite
//     opens the files under it, at their first use and when a host moves
//     them (UseDatabaseFolder).
//
// Below them all, inside other libraries' calls: winport's list-view lock
// and its events' locks, the task database's statement cache and folder
// locks, and SQLite's connection mutex.
#ifndef TARNEL_READER_LOCK_ORDER_H
#define TARNEL_READER_LOCK_ORDER_H
#endif  // TARNEL_READER_LOCK_ORDER_H
