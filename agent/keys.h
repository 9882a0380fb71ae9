// The node's WireGuard key pair, its identity in the mesh.
#pragma once

#include <string>

#include "common/error.h"

namespace tarvik {

struct keyPair {
  std::string priv;
  std::string pub;
};

// Loads the private key from DIR/IFACE.key, or has `wg genkey` make one and
// stores it there (0600, the key and one line feed), then has `wg pubkey`
// derive the public key. Neither key ever appears in an error text; on
// failure `out` is left as it was.
Error loadOrCreateKeys(const std::string& dir, const std::string& iface, keyPair& out);

}  // namespace tarvik
