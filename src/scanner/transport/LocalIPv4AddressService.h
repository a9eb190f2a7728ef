// The IPv4 addresses of the computer's active Ethernet and Wi-Fi interfaces, so that a
// user who sets a TM-40's network parameters can see which subnet the computer is on.
#pragma once

#include <string>
#include <vector>

struct ifaddrs;

namespace quorvel {

class LocalIPv4AddressService {
public:
    // "<interface>: <address>" per address of an interface that is up, not loopback and
    // named eth*, en* or wl*; duplicates removed, sorted as text. When there is nothing
    // to list, one entry: "No active network adapters found." or, when the interface
    // list cannot be read or is empty, "Error retrieving IP addresses.".
    std::vector<std::string> currentAddresses() const;

    // The same over a given interface list (nullptr reads as an empty list).
    static std::vector<std::string> addressesFrom(const ifaddrs* list);
    static bool isListedInterfaceName(const char* name);
};

}  // namespace quorvel
