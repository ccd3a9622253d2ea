// Random identifiers: version-4 UUIDs from the system's random source, shared by every component
// that names something with one (install id, threads, messages, attachments, sessions).
#pragma once

#include <string>

namespace vellumo::common::text {

// A fresh random UUID, version 4, lower-case and hyphenated (36 characters). The process ends
// when the system's random source is unusable: an identifier is never a guessable value.
std::string random_uuid_v4();

}  // namespace vellumo::common::text
