#pragma once
// The desktop secret store (Secret Service over D-Bus, through libsecret).
// Entries are found by two attributes, `service` and `username`, in the
// default collection. Every failure (no bus, no service, a locked store, a
// refused secret) is reported as a text; callers treat them all alike.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::secrets {

// The stored secret, none when there is no such entry.
std::expected<std::optional<std::string>, std::string> lookup(std::string_view service, std::string_view user);
std::expected<void, std::string> store(std::string_view service, std::string_view user, std::string_view label,
                                       std::string_view secret);
// Removing an entry that does not exist is not an error.
std::expected<void, std::string> remove(std::string_view service, std::string_view user);

}  // namespace tarvex::secrets
