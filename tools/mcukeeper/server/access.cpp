/*
 * Converts IPv4 networks between "A.B.C.D/N" text and host-order address and mask, and builds the
 * start-up log line saying who may connect and who may change registrations.
 */
#include "server/access.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

namespace mcukeeper {

bool ParseNetwork(const std::string& text, Network& network) {
    const std::size_t slash = text.find('/');
    const std::string host = text.substr(0, slash);
    int prefix = 32;
    if (slash != std::string::npos) {
        const std::string bits = text.substr(slash + 1);
        // Two digits at most, all of them decimal, so atoi cannot overflow and signs or spaces are
        // refused; "/33" passes here and fails the range check below.
        if (bits.empty() || bits.size() > 2 ||
            !std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            return false;
        }
        prefix = std::atoi(bits.c_str());
        if (prefix > 32) return false;
    }
    in_addr parsed{};
    if (inet_pton(AF_INET, host.c_str(), &parsed) != 1) return false;
    const std::uint32_t address = ntohl(parsed.s_addr);
    // A 32-bit shift by 32 is undefined, hence the zero case; /24 gives 0xFFFFFF00.
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    if ((address & ~mask) != 0) return false;
    network.address = address;
    network.mask = mask;
    return true;
}

std::string NetworkText(const Network& network) {
    in_addr address{};
    address.s_addr = htonl(network.address);
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &address, text, sizeof text);
    int prefix = 0;
    // Counts shifts until the mask empties: 0xFFFFFF00 takes 24.
    for (std::uint32_t m = network.mask; m != 0; m <<= 1) ++prefix;
    return std::string(text) + "/" + std::to_string(prefix);
}

bool AccessRules::AnyContains(const std::vector<Network>& list, std::uint32_t host) {
    return std::any_of(list.begin(), list.end(),
                       [host](const Network& n) { return n.Contains(host); });
}

std::string AccessRules::Describe() const {
    auto join = [](const std::vector<Network>& list) {
        std::string text;
        for (const Network& n : list) text += (text.empty() ? "" : ", ") + NetworkText(n);
        return text;
    };
    // Empty lists read as "any address" and "every source that may connect", the same defaults
    // MayConnect and MayChange apply.
    std::string text = "connections from " + (connect.empty() ? "any address" : join(connect));
    text += "; registrations and unregistrations from ";
    text += change.empty() ? "every source that may connect"
                           : join(change) + (connect.empty() ? "" : " (if it may connect)");
    return text;
}

}  // namespace mcukeeper
