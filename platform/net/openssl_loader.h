#pragma once

// libssl and libcrypto are opened on first use, like libcurl: a run that sends
// no request (a message, a usage error) should not pay for loading and
// relocating them. Internal to platform/net.

namespace platform::net::openssl {

// Opens libssl and libcrypto and resolves every function that platform/net
// calls, all at once. False when the libraries cannot be opened. Safe from
// several threads.
bool Load();

}  // namespace platform::net::openssl
