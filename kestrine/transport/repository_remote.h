// The library's repositories reach their remotes through the transport: once
// installed, a repository opened with a remote connects it in the background
// (the process-wide connection cache shares one connection per remote,
// identity and kind of credentials) and its storage reads and writes go
// through the repository's sessions on it.
#pragma once

namespace kestrine::transport {

// Installs the repository remote connector and the authentication exchange;
// later calls do nothing.
void install_repository_remote();

}  // namespace kestrine::transport
