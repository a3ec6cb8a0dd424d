/*
 * Compares a process's owner with our own user, asking the session list only after the token
 * source fails.
 */
#include "platform/windows/peer_user_logic.hpp"

#include <fmt/format.h>

namespace zelvo::platform {

Result<> check_process_owner(std::uint32_t pid, const SidBytes& own, const OwnerSources& sources) {
    auto owner = sources.token(pid);
    if (!owner) {
        auto listed = sources.session_list(pid);
        if (!listed)
            return fail(fmt::format("the peer's process {} cannot be inspected: {}; its owner is not listed either: {}",
                                    pid, owner.error().message(), listed.error().message()));
        owner = std::move(listed);
    }
    // Reached with an owner from either source; they match only when length and every byte agree.
    if (*owner != own) return fail(fmt::format("the peer's process {} belongs to another user", pid));
    return {};
}

}  // namespace zelvo::platform
