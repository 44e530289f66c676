// The keeper's well-known TCP port: where mcukeeper listens without --port
// and where quorvane looks for it without --keeper. Shared by the two
// programs only; the library itself always takes the keeper's address from
// its caller.
#ifndef QUORVANE_TOOLS_KEEPER_PORT_H
#define QUORVANE_TOOLS_KEEPER_PORT_H

namespace quorvane_tools {

constexpr unsigned short kKeeperPort = 7340;

}  // namespace quorvane_tools

#endif  // QUORVANE_TOOLS_KEEPER_PORT_H
