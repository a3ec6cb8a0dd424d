#include "platform/peer_user.hpp"

#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

namespace zelvo::platform {

namespace {

using boost::asio::ip::address;
using boost::asio::ip::tcp;

// An IPv4-mapped IPv6 address names an IPv4 socket: the kernel files it in the IPv4 table.
address unmapped(const address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    return a;
}

// Copies the address in network byte order. An IPv4 address fills only the first of the four
// words, so the caller must have zeroed the rest.
void put_address(__be32 (&into)[4], const address& a) {
    if (a.is_v4()) {
        const auto bytes = a.to_v4().to_bytes();
        std::memcpy(into, bytes.data(), bytes.size());
    } else {
        const auto bytes = a.to_v6().to_bytes();
        std::memcpy(into, bytes.data(), bytes.size());
    }
}

// Closes the descriptor it holds.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Reads errno, so it must be called before anything else can change it.
std::unexpected<Error> system_failure(std::string_view what) {
    return fail(fmt::format("{}: {}", what, Error::from_errno(errno).message()));
}

struct Owner {
    unsigned uid;
    unsigned state;
};

// Asks the kernel's socket table for the one TCP socket whose own end is `peer` and whose other
// end is `local`: a lookup by the exact addresses, whatever the number of sockets on the machine.
std::expected<std::optional<Owner>, Error> find_peer_socket(const tcp::endpoint& local, const tcp::endpoint& peer) {
    const auto peer_address = unmapped(peer.address());
    const auto local_address = unmapped(local.address());
    // Compared after unmapping, so a dual-stack service that sees its IPv4 peers as mapped
    // addresses still passes.
    if (peer_address.is_v4() != local_address.is_v4())
        return fail("the peer and the service are of different address families");

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without the dump flag the kernel looks up one socket and does not list the table.
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.request.sdiag_family = peer_address.is_v4() ? AF_INET : AF_INET6;
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    // The socket sought is the peer's, so its source is the peer's end: for a client on port 50000
    // and a service on 8080, sport is 50000 and dport 8080.
    query.request.id.idiag_sport = htons(peer.port());
    query.request.id.idiag_dport = htons(local.port());
    put_address(query.request.id.idiag_src, peer_address);
    put_address(query.request.id.idiag_dst, local_address);
    // The socket's cookie is unknown here; this value tells the kernel not to compare it.
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const Descriptor netlink(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (netlink.get() < 0) return system_failure("cannot open the kernel's socket table");
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(netlink.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return system_failure("cannot ask the kernel's socket table");

    // Aligned because the message headers are read in place through a cast pointer.
    alignas(nlmsghdr) std::array<char, 8192> reply;
    ssize_t size = 0;
    do size = ::recv(netlink.get(), reply.data(), reply.size(), 0);
    while (size < 0 && errno == EINTR);
    if (size < 0) return system_failure("cannot read the kernel's socket table");

    auto length = static_cast<int>(size);
    for (auto* message = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(message, length);
         message = NLMSG_NEXT(message, length)) {
        if (message->nlmsg_type == NLMSG_ERROR) {
            const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
            // No such socket is an answer, not a failure of the lookup; the caller refuses it with
            // its own message.
            if (error->error == -ENOENT) return std::nullopt;
            // The kernel sends the error number negated, while system_failure() expects it
            // positive in errno.
            errno = -error->error;
            return system_failure("the kernel's socket table refused the lookup");
        }
        // The length is checked before the cast below, so a short message is not read past its
        // end.
        if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
        // The exact lookup may fall back to a listener on the peer's port: only the connection counts.
        if (found->id.idiag_sport != query.request.id.idiag_sport ||
            found->id.idiag_dport != query.request.id.idiag_dport)
            continue;
        return Owner{found->idiag_uid, found->idiag_state};
    }
    return std::nullopt;
}

}  // namespace

Result<bool> check_listener_user(const tcp::endpoint& listener) {
    // Asked as for a connection from port 0, which none has: the kernel answers with the listener
    // that such a connection would reach, as it picks one for a real one.
    const auto found = find_peer_socket(tcp::endpoint(listener.address(), 0), listener);
    if (!found) return std::unexpected(found.error());
    if (!*found || (*found)->state != TCP_LISTEN) return false;
    if ((*found)->uid == static_cast<unsigned>(::geteuid())) return true;
    return fail(fmt::format("it belongs to another user (uid {})", (*found)->uid));
}

Result<> check_peer_user(const tcp::endpoint& local, const tcp::endpoint& peer) {
    const auto found = find_peer_socket(local, peer);
    if (!found) return std::unexpected(found.error());
    // A closed socket (TIME_WAIT) or a listener names no process: no owner to trust.
    if (!*found || (*found)->state == TCP_TIME_WAIT || (*found)->state == TCP_LISTEN || (*found)->state == TCP_CLOSE)
        return fail("the owner of the peer's socket was not found");
    // Only an equal uid passes: a peer run by root is refused too, unless the service itself runs
    // as root.
    if ((*found)->uid == static_cast<unsigned>(::geteuid())) return {};
    return fail(fmt::format("the peer belongs to another user (uid {})", (*found)->uid));
}

}  // namespace zelvo::platform
