// The system key-chain of a Linux desktop: the Secret Service (GNOME Keyring,
// KWallet and others) reached over D-Bus through libsecret.
//
// Items are generic secrets of the default collection whose attributes
// "service" and "account" hold the two parts of the SecretKey. There is no
// file fallback: without a Secret Service every operation fails, and open()
// says why in libsecret's own words. libsecret itself is loaded by the first
// operation (the program does not link it at start); where it cannot be
// loaded, every operation fails with its code and the loader's words.
#pragma once

#include <memory>

#include "platform/secret_store.hpp"

namespace orv {

// The store over the session bus's Secret Service. Stateless: each call
// connects (libsecret keeps the connection for the process) and blocks until
// the service answers. Never fails to construct.
std::shared_ptr<SecretStore> system_secret_store();

}  // namespace orv
