// orbisview-dialguard: the phone-hook helper. It listens on a Unix socket in
// the user's runtime folder and passes incoming-call reports to the program
// window that registered last.
//
//   from the program:  register | unregister | answer-then-hang-up
//   from a call watcher (whatever learns of incoming calls: a modem script, a
//   test):            call <number>
//   to the program:    i_<number>   (an incoming call)
//   to call watchers:  answer-then-hang-up   (the watcher takes the call and
//                                             ends it)
// One text a line. Only processes of this user may talk to it: the folder of
// the socket must be this user's and closed to others (0700), and every peer's
// user id is checked with SO_PEERCRED. It logs what it does on standard output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxLine = 256;  // a longer line is a broken peer: it is closed

struct Peer {
  int fd;
  std::string input;
};

volatile sig_atomic_t gStop = 0;

void onSignal(int) {
  gStop = 1;
}

void logLine(const std::string& text) {
  std::printf("%s\n", text.c_str());
  std::fflush(stdout);
}

bool sendLine(int fd, const std::string& text) {
  const std::string line = text + "\n";
  size_t sent = 0;
  while (sent < line.size()) {
    const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// The socket's folder must belong to this user and let nobody else in.
bool privateFolder(const std::string& socketPath) {
  const size_t slash = socketPath.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : socketPath.substr(0, slash);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SOCKET\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path || !privateFolder(path)) {
    std::fprintf(stderr, "orbisview-dialguard: %s is not in a private folder of this user\n",
                 path.c_str());
    return 1;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  signal(SIGPIPE, SIG_IGN);

  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::unlink(path.c_str());  // a socket left by an earlier run
  if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(server, 8) != 0) {
    std::perror("orbisview-dialguard");
    return 1;
  }
  logLine("READY");

  std::vector<Peer> peers;
  int registered = -1;  // the program's connection while it is registered
  const uid_t self = ::getuid();
  while (!gStop) {
    std::vector<pollfd> fds{{server, POLLIN, 0}};
    for (const Peer& p : peers) fds.push_back({p.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // a signal: look at gStop
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        ucred cred{};
        socklen_t size = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.uid != self) {
          logLine("REFUSED " + std::to_string(cred.uid));
          ::close(fd);
        } else {
          peers.push_back({fd, {}});
        }
      }
    }
    std::vector<int> closed;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Peer& peer = peers[i - 1];
      char chunk[256];
      const ssize_t n = ::recv(peer.fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed.push_back(peer.fd);
        continue;
      }
      peer.input.append(chunk, static_cast<size_t>(n));
      for (size_t end; (end = peer.input.find('\n')) != std::string::npos;) {
        const std::string line = peer.input.substr(0, end);
        peer.input.erase(0, end + 1);
        if (line == "register") {
          registered = peer.fd;
          logLine("REGISTER");
        } else if (line == "unregister") {
          if (registered == peer.fd) registered = -1;
          logLine("UNREGISTER");
        } else if (line == "answer-then-hang-up") {
          logLine("ANSWER-THEN-HANG-UP");
          for (const Peer& p : peers)
            if (p.fd != peer.fd && p.fd != registered) sendLine(p.fd, line);
        } else if (line.rfind("call ", 0) == 0) {
          const std::string report = "i_" + line.substr(5);
          if (registered >= 0 && sendLine(registered, report))
            logLine("REPORT " + report);
          else
            logLine("UNREPORTED " + report);
        }
      }
      if (peer.input.size() > kMaxLine) closed.push_back(peer.fd);
    }
    for (int fd : closed) {
      if (fd == registered) registered = -1;
      for (auto it = peers.begin(); it != peers.end(); ++it) {
        if (it->fd != fd) continue;
        peers.erase(it);
        break;
      }
      ::close(fd);
    }
  }
  for (const Peer& p : peers) ::close(p.fd);
  ::close(server);
  ::unlink(path.c_str());
  return 0;
}
