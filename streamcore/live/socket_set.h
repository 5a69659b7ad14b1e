// The read and write sets of one network pass. Like the select sets they stand
// in for, they hold at most 64 sockets, each once.
#pragma once

#include <array>
#include <cstddef>

#include "platform/net/net.h"

namespace live {

class SocketSet {
 public:
  static constexpr size_t kCapacity = 64;

  // False when the set is full or the socket is none; a socket already in the
  // set is not added twice.
  bool add(platform::net::Socket s);
  bool contains(platform::net::Socket s) const;
  void clear() { count_ = 0; }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  platform::net::Socket at(size_t i) const { return sockets_[i]; }
  // Keeps only the sockets whose flag is set (the result of a wait).
  void keep(const std::array<bool, kCapacity>& ready);

 private:
  std::array<platform::net::Socket, kCapacity> sockets_{};
  size_t count_ = 0;
};

// Waits up to timeoutMs (platform clock) until a socket of either set is ready or
// `stop` is set, then leaves in each set only its ready sockets. Returns the
// number of ready sockets, 0 on time-out, -1 when stopped or on a poll error
// (the sets are then emptied, so the pass serves nobody).
int waitSockets(SocketSet& read, SocketSet& write, uint32_t timeoutMs, platform::Event* stop);

}  // namespace live
