#include "streamcore/live/socket_set.h"

#include <poll.h>

#include <cerrno>

#include "platform/log/log.h"
#include "platform/time/time.h"

namespace live {

bool SocketSet::add(platform::net::Socket s) {
  if (s == platform::net::kNoSocket || s < 0) return false;
  if (contains(s)) return true;
  if (count_ == kCapacity) return false;
  sockets_[count_++] = s;
  return true;
}

bool SocketSet::contains(platform::net::Socket s) const {
  for (size_t i = 0; i < count_; ++i)
    if (sockets_[i] == s) return true;
  return false;
}

void SocketSet::keep(const std::array<bool, kCapacity>& ready) {
  size_t kept = 0;
  for (size_t i = 0; i < count_; ++i)
    if (ready[i]) sockets_[kept++] = sockets_[i];
  count_ = kept;
}

int waitSockets(SocketSet& read, SocketSet& write, uint32_t timeoutMs, platform::Event* stop) {
  std::array<pollfd, 2 * SocketSet::kCapacity + 1> fds{};
  size_t n = 0;
  for (size_t i = 0; i < read.size(); ++i) fds[n++] = {read.at(i), POLLIN, 0};
  for (size_t i = 0; i < write.size(); ++i) fds[n++] = {write.at(i), POLLOUT, 0};
  const size_t stopIndex = n;
  if (stop) fds[n++] = {stop->pollFd(), POLLIN, 0};

  int rc;
  do {
    rc = ::poll(fds.data(), n, static_cast<int>(platform::realWaitMs(timeoutMs)));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    platform::trace("live: socket wait failed, errno %d\n", errno);
    read.clear();
    write.clear();
    return -1;
  }
  if (stop && fds[stopIndex].revents) {
    read.clear();
    write.clear();
    return -1;
  }
  // An error or hang-up condition counts as ready: the receive call then sees it.
  std::array<bool, SocketSet::kCapacity> readyRead{}, readyWrite{};
  int ready = 0;
  for (size_t i = 0; i < read.size(); ++i) {
    readyRead[i] = fds[i].revents != 0;
    ready += readyRead[i];
  }
  for (size_t i = 0; i < write.size(); ++i) {
    readyWrite[i] = fds[read.size() + i].revents != 0;
    ready += readyWrite[i];
  }
  read.keep(readyRead);
  write.keep(readyWrite);
  return ready;
}

}  // namespace live
