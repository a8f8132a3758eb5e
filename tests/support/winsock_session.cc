// Linked into every Windows test program: Winsock is started before the
// tests run and stopped after them, so tests may open sockets of their own
// without ssl_init. Winsock counts its users, so the library's own start and
// stop in ssl_init and ssl_uninit still pair up inside this session.
#include <winsock2.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct winsock_session {
  winsock_session() {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
      std::fputs("WSAStartup failed\n", stderr);
      std::abort();
    }
  }
  ~winsock_session() { WSACleanup(); }
  winsock_session(const winsock_session &) = delete;
  winsock_session &operator=(const winsock_session &) = delete;
};

const winsock_session session;

}  // namespace
