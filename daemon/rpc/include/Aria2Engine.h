// Aria2Engine: what an Aria2Session drives. The daemon's session owns one
// of its own (Aria2Session(Settings)); the window lends its own downloads,
// so that what is added remotely runs, and shows, beside what the user
// started there.
//
// Thread safety: Add, Stop and SetLimit on the session's thread. The
// listener set with SetListener hears the start queue's news on the
// queue's threads; after SetListener(nullptr) returns it hears no more.
#ifndef TARNEL_RPC_ARIA2_ENGINE_H
#define TARNEL_RPC_ARIA2_ENGINE_H

#include <stdint.h>

#include <string>

#include "StartQueue.h"

namespace tarnel_rpc {

class Aria2Engine {
 public:
  virtual ~Aria2Engine() = default;
  // Queues a start; its news go to the listener. 0: refused at once.
  virtual hostkit::JobId Add(hostkit::StartRequest request) = 0;
  virtual void Stop(hostkit::JobId job) = 0;
  // The speed limit of the engine's download id (0 lifts it).
  virtual void SetLimit(uint64_t download_id, uint64_t bytes_per_second) = 0;
  // The queue's news of every job, the session's or not (null: none).
  virtual void SetListener(hostkit::StartQueue::Listener* listener) = 0;
  // The history folder ("" when it cannot be used) and why not.
  virtual std::string HistoryFolder() const = 0;
  virtual std::string HistoryProblem() const = 0;
};

}  // namespace tarnel_rpc

#endif  // TARNEL_RPC_ARIA2_ENGINE_H
