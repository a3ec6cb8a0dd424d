#pragma once

// The owner of a loopback peer's socket as the Linux kernel's connection table (/proc/net/tcp)
// names it. Used on Linux, and on Windows under Wine, whose connection table names no owners.

#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <istream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace zelvo::platform {

// An address as /proc/net/tcp6 writes it: each 4 bytes read as a host-order number, in upper-case hex.
inline std::string tcp_table_form(const boost::asio::ip::address_v6& address) {
    const auto bytes = address.to_bytes();
    std::string form;
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        std::uint32_t raw = 0;
        std::memcpy(&raw, bytes.data() + i, sizeof raw);
        form += fmt::format("{:08X}", raw);
    }
    return form;
}

// An endpoint as the kernel's table writes it: the address's bytes read as host-order numbers, then
// the port, all in upper-case hex ("0100007F:2139" on little-endian machines; IPv6 in /proc/net/tcp6).
inline std::string tcp_table_form(const boost::asio::ip::tcp::endpoint& endpoint) {
    if (endpoint.address().is_v6())
        return fmt::format("{}:{:04X}", tcp_table_form(endpoint.address().to_v6()), endpoint.port());
    const auto bytes = endpoint.address().to_v4().to_bytes();
    std::uint32_t raw = 0;
    std::memcpy(&raw, bytes.data(), sizeof raw);
    return fmt::format("{:08X}:{:04X}", raw, endpoint.port());
}

// One socket of the table: sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
struct TableRow {
    std::string local, remote, state;
    unsigned long uid = 0;
};

// The next row that reads as one, after the heading; false at the end.
inline bool read_row(std::istream& table, TableRow& row) {
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, queues, timer, retransmits;
        if (fields >> slot >> row.local >> row.remote >> row.state >> queues >> timer >> retransmits >> row.uid)
            return true;
    }
    return false;
}

// True when the socket listening at `listener` in `table` (/proc/net/tcp, or tcp6 for an IPv6
// listener) belongs to `own_uid`, false when none listens there. A listener on the address itself
// is the one a connection reaches; one on the wildcard address at that port stands in for it.
inline Result<bool> check_listener_in_tcp_table(std::istream& table, const boost::asio::ip::tcp::endpoint& listener,
                                                unsigned long own_uid) {
    constexpr std::string_view LISTEN = "0A";
    const auto port = fmt::format(":{:04X}", listener.port());
    const auto exact = tcp_table_form(listener);
    const auto wildcard = std::string(listener.address().is_v4() ? 8 : 32, '0') + port;
    std::optional<unsigned long> exact_uid, wildcard_uid;
    std::string heading;
    std::getline(table, heading);
    for (TableRow row; read_row(table, row);) {
        const auto& [socket_local, socket_remote, state, uid] = row;
        if (state != LISTEN) continue;
        if (socket_local == exact) exact_uid = uid;
        else if (socket_local == wildcard) wildcard_uid = uid;
    }
    const auto uid = exact_uid ? exact_uid : wildcard_uid;
    if (!uid) return false;
    if (*uid == own_uid) return true;
    return fail(fmt::format("it belongs to another user (uid {})", *uid));
}

// Succeeds when the socket at `peer`, connected to `local`, belongs to `own_uid` in `table`
// (/proc/net/tcp, or tcp6 for IPv6 endpoints).
inline Result<> check_peer_in_tcp_table(std::istream& table, const boost::asio::ip::tcp::endpoint& local,
                                        const boost::asio::ip::tcp::endpoint& peer, unsigned long own_uid) {
    constexpr std::string_view TIME_WAIT = "06";  // such entries no longer name their owner

    // The peer's own socket is the one whose local end is the peer and whose remote end is us.
    const auto peer_form = tcp_table_form(peer);
    const auto local_form = tcp_table_form(local);
    std::string heading;
    std::getline(table, heading);
    for (TableRow row; read_row(table, row);) {
        const auto& [socket_local, socket_remote, state, uid] = row;
        if (socket_local != peer_form || socket_remote != local_form || state == TIME_WAIT) continue;
        if (uid == own_uid) return {};
        return fail(fmt::format("the peer belongs to another user (uid {})", uid));
    }
    return fail("the owner of the peer's socket was not found");
}

}  // namespace zelvo::platform
