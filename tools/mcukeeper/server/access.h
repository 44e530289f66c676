// Who may use the keeper, by source address: the networks whose clients
// may connect at all, and those whose clients may also register and
// unregister. The protocol carries no credentials, so the source address is
// all there is to go by.
#ifndef MCUKEEPER_SERVER_ACCESS_H
#define MCUKEEPER_SERVER_ACCESS_H

#include <cstdint>
#include <string>
#include <vector>

namespace mcukeeper {

// An IPv4 network, address and mask in host byte order.
struct Network {
    std::uint32_t address = 0;
    std::uint32_t mask = 0;

    bool Contains(std::uint32_t host) const { return (host & mask) == address; }
};

// Reads "A.B.C.D/N" (N 0..32) or a lone address (a /32). A network with bits
// set past its prefix ("10.1.2.3/8") is refused as a likely typing error.
bool ParseNetwork(const std::string& text, Network& network);
std::string NetworkText(const Network& network);

class AccessRules {
  public:
    // Empty lists: everyone may connect; everyone who may connect may change.
    std::vector<Network> connect;
    std::vector<Network> change;

    // `host` in host byte order.
    bool MayConnect(std::uint32_t host) const {
        return connect.empty() || AnyContains(connect, host);
    }
    bool MayChange(std::uint32_t host) const {
        return MayConnect(host) && (change.empty() || AnyContains(change, host));
    }

    // One line for the log at start, e.g. "connections from 10.0.0.0/8;
    // changes from 10.1.0.0/16".
    std::string Describe() const;

  private:
    static bool AnyContains(const std::vector<Network>& list, std::uint32_t host);
};

}  // namespace mcukeeper

#endif  // MCUKEEPER_SERVER_ACCESS_H
