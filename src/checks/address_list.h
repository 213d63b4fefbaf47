// Owner of a resolver result list.
#ifndef UPTIME_CHECKS_ADDRESS_LIST_H
#define UPTIME_CHECKS_ADDRESS_LIST_H

#include <netdb.h>

#include <memory>

namespace ue {

struct AddrInfoFree {
    void operator()(addrinfo *list) const noexcept { freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

}  // namespace ue

#endif  // UPTIME_CHECKS_ADDRESS_LIST_H
