/*
 * Lists the active IPv4 addresses: currentAddresses reads the system's interface list with
 * getifaddrs, passes it to addressesFrom for filtering and formatting, then frees it.
 * addressesFrom keeps IPv4 entries of up, non-loopback interfaces that isListedInterfaceName
 * accepts.
 */
#include "scanner/transport/LocalIPv4AddressService.h"

#include <algorithm>
#include <cstring>

#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

namespace quorvel {

bool LocalIPv4AddressService::isListedInterfaceName(const char* name)
{
    return std::strncmp(name, "eth", 3) == 0 || std::strncmp(name, "en", 2) == 0 || std::strncmp(name, "wl", 2) == 0;
}

std::vector<std::string> LocalIPv4AddressService::addressesFrom(const ifaddrs* list)
{
    if (list == nullptr) return {"Error retrieving IP addresses."};
    std::vector<std::string> entries;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr) continue;
        if (entry->ifa_addr->sa_family != AF_INET) continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        if (!isListedInterfaceName(entry->ifa_name)) continue;
        char host[1025];
        // The family is already AF_INET, so sockaddr_in's size fits; NI_NUMERICHOST yields dotted
        // digits without a name lookup, and a failure skips the entry.
        if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        std::string text = std::string(entry->ifa_name) + ": " + host;
        // Exact-text duplicates are dropped; an interface with two addresses still gives two
        // entries.
        if (std::find(entries.begin(), entries.end(), text) == entries.end()) entries.push_back(std::move(text));
    }
    std::sort(entries.begin(), entries.end());
    if (entries.empty()) return {"No active network adapters found."};
    return entries;
}

std::vector<std::string> LocalIPv4AddressService::currentAddresses() const
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return {"Error retrieving IP addresses."};
    // addressesFrom copies names and addresses into its own strings, so the list can be freed
    // afterwards.
    auto result = addressesFrom(list);
    ::freeifaddrs(list);
    return result;
}

}  // namespace quorvel
