// The addresses of a getaddrinfo list, shared by the POSIX and the Windows
// name lookup. Included after the system's socket headers, which declare
// addrinfo, the sockaddr types, htons and EAI_MEMORY on both systems.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "platform/platform.h"

namespace quillsec::platform {

// Appends the IPv4 and IPv6 entries of list to out, in list order, each with
// port set; other families are skipped. 0, or EAI_MEMORY with out cleared.
inline int append_addresses(const addrinfo *list, std::uint16_t port,
                            std::vector<address> &out) noexcept {
  try {
    for (const addrinfo *ai = list; ai != nullptr; ai = ai->ai_next) {
      address a{};
      if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
        sockaddr_in in{};
        std::memcpy(&in, ai->ai_addr, sizeof in);
        in.sin_port = htons(port);
        std::memcpy(a.storage, &in, sizeof in);
        a.length = sizeof in;
        a.fam = family::ipv4;
      } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in{};
        std::memcpy(&in, ai->ai_addr, sizeof in);
        in.sin6_port = htons(port);
        std::memcpy(a.storage, &in, sizeof in);
        a.length = sizeof in;
        a.fam = family::ipv6;
      } else {
        continue;
      }
      out.push_back(a);
    }
  } catch (const std::bad_alloc &) {
    out.clear();
    return EAI_MEMORY;
  }
  return 0;
}

}  // namespace quillsec::platform
