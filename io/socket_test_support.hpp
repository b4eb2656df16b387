#pragma once

// A connected pair of TCP sockets over the loopback interface, for tests and fuzz targets that
// need a socket the stream reader looks ahead on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tervox::io::testing {

// fds[0] the connecting end, fds[1] the accepted one, both close-on-exec. False (nothing left
// open) when the system refuses a step.
inline bool loopback_pair(int fds[2]) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int connecting = -1;
  int accepted = -1;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), size) == 0 && ::listen(listener, 1) == 0 &&
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    connecting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connecting >= 0 && ::connect(connecting, reinterpret_cast<sockaddr*>(&address), size) == 0) {
      accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
  }
  ::close(listener);
  if (accepted < 0) {
    if (connecting >= 0) ::close(connecting);
    return false;
  }
  fds[0] = connecting;
  fds[1] = accepted;
  return true;
}

}  // namespace tervox::io::testing
