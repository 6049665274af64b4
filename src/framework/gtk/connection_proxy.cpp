#include "framework/gtk/connection_proxy.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "framework/gtk/gtk_internal.hpp"

namespace tovrel::framework::gtk {

namespace {

constexpr std::size_t kMaxHead = 64 * 1024;
/// Bounds a client that never finishes its request head, and a connect that never completes.
constexpr guint kHeadSeconds = 30;
/// Connections at once; a page's sockets each hold one while open.
constexpr int kMaxConnections = 256;

struct Unref {
    void operator()(gpointer p) const {
        if (p != nullptr) g_object_unref(p);
    }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

platform::IpAddress ip_of(GInetAddress* address) {
    platform::IpAddress out;
    const bool v6 = g_inet_address_get_family(address) == G_SOCKET_FAMILY_IPV6;
    out.family = v6 ? platform::IpAddress::Family::V6 : platform::IpAddress::Family::V4;
    std::memcpy(out.bytes.data(), g_inet_address_to_bytes(address), v6 ? 16 : 4);
    return out;
}

bool write_all(GOutputStream* out, std::string_view bytes, GCancellable* cancel) {
    return bytes.empty() || g_output_stream_write_all(out, bytes.data(), bytes.size(), nullptr,
                                                      cancel, nullptr) != FALSE;
}

std::string lower(std::string_view text) {
    return text::ascii_lowercase(text);
}

struct Target {
    std::string host;  // without brackets
    std::uint16_t port = 0;
    bool tunnel = false;
    std::string head;  // what goes to the server first (absolute-form requests only)
};

// The target of a request head, and for a plain request the head the server gets: origin-form,
// without the proxy's own headers, and closing after one answer (unless it is an upgrade),
// since the next request on this connection may be meant for another host.
std::expected<Target, std::string> read_target(std::string_view head) {
    const auto line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto first = line.find(' ');
    const auto last = line.rfind(' ');
    if (first == std::string_view::npos || last == first) return std::unexpected("bad request");
    const std::string_view method = line.substr(0, first);
    const std::string_view target = line.substr(first + 1, last - first - 1);
    const std::string_view version = line.substr(last + 1);
    Target out;
    if (method == "CONNECT") {
        const auto colon = target.rfind(':');
        if (colon == std::string_view::npos) return std::unexpected("bad CONNECT target");
        std::string_view host = target.substr(0, colon);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
        const std::string_view digits = target.substr(colon + 1);
        unsigned port = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
        if (host.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
            port == 0 || port > 0xffff) {
            return std::unexpected("bad CONNECT target");
        }
        out.host = std::string(host);
        out.port = static_cast<std::uint16_t>(port);
        out.tunnel = true;
        return out;
    }
    const auto url = url::parse(target);
    if (!url || (url->scheme() != "http" && url->scheme() != "ws")) {
        return std::unexpected("only absolute http requests are forwarded");
    }
    const auto& host = url->parsed_host();
    const auto port = url->effective_port();
    if (!host || !port) return std::unexpected("no host");
    out.host = url->hostname();
    if (out.host.size() >= 2 && out.host.front() == '[') {
        out.host = out.host.substr(1, out.host.size() - 2);
    }
    out.port = *port;
    std::string headers;
    bool upgrade = false;
    std::size_t at = line_end + 2;
    while (at < head.size()) {
        const auto end = head.find("\r\n", at);
        if (end == std::string_view::npos || end == at) break;
        const std::string_view field = head.substr(at, end - at);
        at = end + 2;
        const std::string name = lower(field.substr(0, field.find(':')));
        if (name == "upgrade") upgrade = true;
        if (name == "proxy-connection" || name == "proxy-authorization") continue;
        headers.append(field).append("\r\n");
    }
    std::string kept;
    if (!upgrade) {
        // Drop the client's own connection headers and ask for one answer only.
        std::size_t from = 0;
        while (from < headers.size()) {
            const auto end = headers.find("\r\n", from);
            const std::string_view field(headers.data() + from, end - from);
            const std::string name = lower(field.substr(0, field.find(':')));
            if (name != "connection" && name != "keep-alive") kept.append(field).append("\r\n");
            from = end + 2;
        }
        kept += "Connection: close\r\n";
    } else {
        kept = headers;
    }
    out.head =
        fmt::format("{} {}{} {}\r\n{}\r\n", method, url->pathname(), url->search(), version, kept);
    return out;
}

std::string refusal(int status, std::string_view reason) {
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status,
                       reason);
}

}  // namespace

struct ConnectionProxy::Shared {
    Shared() : cancel(g_cancellable_new()) {}
    ~Shared() { g_object_unref(cancel); }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;

    bool allowed(GInetAddress* address, std::uint16_t port) const;
    void serve(GSocketConnection* client) const;

    GCancellable* cancel;
    std::uint16_t port = 0;
    mutable std::mutex mutex;
    ConnectionGuard guard;
};

namespace {

gboolean on_run(GThreadedSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
    const auto shared = *static_cast<std::shared_ptr<ConnectionProxy::Shared>*>(data);
    shared->serve(connection);
    return TRUE;
}

}  // namespace

std::expected<std::unique_ptr<ConnectionProxy>, std::string> ConnectionProxy::start(
    ConnectionGuard guard) {
    std::unique_ptr<ConnectionProxy> proxy(new ConnectionProxy());
    proxy->shared_ = std::make_shared<Shared>();
    proxy->shared_->guard = std::move(guard);
    proxy->service_ = g_threaded_socket_service_new(kMaxConnections);
    Ref<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
    Ref<GSocketAddress> address(g_inet_socket_address_new(loopback.get(), 0));
    GSocketAddress* bound = nullptr;
    GError* error = nullptr;
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(proxy->service_), address.get(),
                                       G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, nullptr, &bound,
                                       &error)) {
        std::string why = error != nullptr ? error->message : "cannot listen";
        g_clear_error(&error);
        return std::unexpected("the webviews' connection guard cannot listen: " + why);
    }
    proxy->shared_->port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
    g_object_unref(bound);
    // Each connection's thread holds the shared part; the service lets go of its own copy when
    // it is finalised, which it is only once its last thread has ended.
    g_signal_connect_data(
        proxy->service_, "run", G_CALLBACK(on_run), new std::shared_ptr<Shared>(proxy->shared_),
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Shared>*>(data); },
        GConnectFlags(0));
    g_socket_service_start(proxy->service_);
    return proxy;
}

ConnectionProxy::~ConnectionProxy() {
    if (service_ != nullptr) {
        g_socket_service_stop(service_);
        g_socket_listener_close(G_SOCKET_LISTENER(service_));
        // Every connection still open ends now; what their threads use outlives them.
        g_cancellable_cancel(shared_->cancel);
        g_object_unref(service_);
    }
}

std::string ConnectionProxy::uri() const {
    return fmt::format("http://127.0.0.1:{}", shared_->port);
}

void ConnectionProxy::set_guard(ConnectionGuard guard) {
    std::lock_guard lock(shared_->mutex);
    shared_->guard = std::move(guard);
}

bool ConnectionProxy::Shared::allowed(GInetAddress* address, std::uint16_t to_port) const {
    // Never back into this proxy: a loop would only hold threads.
    if (to_port == port &&
        (g_inet_address_get_is_loopback(address) || g_inet_address_get_is_any(address))) {
        return false;
    }
    ConnectionGuard current;
    {
        std::lock_guard lock(mutex);
        current = guard;
    }
    return current && current(ip_of(address), to_port);
}

namespace {

// Whether the process at the other end of a loopback connection runs as this user. The proxy
// listens where every local user can connect, and what it reaches must stay this user's own.
// The kernel is asked for the one socket whose own end is the client's and whose other end is
// ours (a socket-diagnostics lookup by address, which costs the same however many sockets the
// machine has), and names its owner. Anything unclear refuses.
bool peer_is_this_user(GSocketConnection* client) {
    Ref<GSocketAddress> ours(g_socket_connection_get_local_address(client, nullptr));
    Ref<GSocketAddress> theirs(g_socket_connection_get_remote_address(client, nullptr));
    sockaddr_in own{};
    sockaddr_in peer{};
    if (!ours || !theirs || !g_socket_address_to_native(ours.get(), &own, sizeof own, nullptr) ||
        !g_socket_address_to_native(theirs.get(), &peer, sizeof peer, nullptr) ||
        own.sin_family != AF_INET || peer.sin_family != AF_INET) {
        return false;
    }
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_states = ~0U;
    ask.request.id.idiag_sport = peer.sin_port;
    ask.request.id.idiag_dport = own.sin_port;
    ask.request.id.idiag_src[0] = peer.sin_addr.s_addr;
    ask.request.id.idiag_dst[0] = own.sin_addr.s_addr;
    ask.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return false;
    alignas(nlmsghdr) char answer[1024];
    ssize_t got = -1;
    if (::send(fd, &ask, sizeof ask, 0) == static_cast<ssize_t>(sizeof ask)) {
        do {
            got = ::recv(fd, answer, sizeof answer, 0);
        } while (got < 0 && errno == EINTR);
    }
    ::close(fd);
    if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg)))) return false;
    const auto* header = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(header, static_cast<unsigned>(got)) ||
        header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return false;
    }
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
    return found->id.idiag_sport == peer.sin_port && found->id.idiag_dport == own.sin_port &&
           found->idiag_uid == static_cast<std::uint32_t>(::getuid());
}

}  // namespace

void ConnectionProxy::Shared::serve(GSocketConnection* client) const {
    if (!peer_is_this_user(client)) {
        LOG_WARN(kLogTarget,
                 "Refused a connection to the tabs' connection guard from another user");
        return;
    }
    GSocket* client_socket = g_socket_connection_get_socket(client);
    g_socket_set_timeout(client_socket, kHeadSeconds);
    GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(client));
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(client));
    std::string head;
    std::size_t head_end = std::string::npos;
    char buffer[8192];
    while (head_end == std::string::npos) {
        const gssize n = g_input_stream_read(in, buffer, sizeof buffer, cancel, nullptr);
        if (n <= 0) return;
        head.append(buffer, static_cast<std::size_t>(n));
        head_end = head.find("\r\n\r\n");
        if (head_end == std::string::npos && head.size() > kMaxHead) {
            (void)write_all(out, refusal(431, "Request Header Fields Too Large"), cancel);
            return;
        }
    }
    const std::string rest = head.substr(head_end + 4);
    head.resize(head_end + 4);
    auto target = read_target(head);
    if (!target) {
        (void)write_all(out, refusal(400, "Bad Request"), cancel);
        return;
    }

    std::vector<Ref<GInetAddress>> addresses;
    if (GInetAddress* literal = g_inet_address_new_from_string(target->host.c_str())) {
        addresses.emplace_back(literal);
    } else {
        Ref<GResolver> resolver(g_resolver_get_default());
        GList* found =
            g_resolver_lookup_by_name(resolver.get(), target->host.c_str(), cancel, nullptr);
        for (GList* item = found; item != nullptr; item = item->next) {
            addresses.emplace_back(G_INET_ADDRESS(g_object_ref(item->data)));
        }
        g_resolver_free_addresses(found);
    }
    Ref<GSocketClient> connector(g_socket_client_new());
    // This is the proxy: the system's own proxy settings do not apply to what leaves it.
    g_socket_client_set_enable_proxy(connector.get(), FALSE);
    g_socket_client_set_timeout(connector.get(), kHeadSeconds);
    Ref<GSocketConnection> upstream;
    bool refused = false;
    for (const auto& address : addresses) {
        if (!allowed(address.get(), target->port)) {
            refused = true;
            continue;
        }
        Ref<GSocketAddress> socket_address(g_inet_socket_address_new(address.get(), target->port));
        upstream.reset(g_socket_client_connect(
            connector.get(), G_SOCKET_CONNECTABLE(socket_address.get()), cancel, nullptr));
        if (upstream) break;
    }
    if (!upstream) {
        if (refused) {
            LOG_DEBUG(kLogTarget, "A webview's connection to a refused address was not made",
                      log::display("port", target->port));
        }
        // A tunnel that is not opened is closed unanswered: the engine then fails the load as
        // a lost connection and says so, where an answer to CONNECT would only end it as if a
        // policy had stopped it, with no failure to report. A plain request is answered by the
        // proxy itself, in its own words, never with anything of the address asked for.
        if (target->tunnel) return;
        (void)write_all(out, refused ? refusal(403, "Forbidden") : refusal(502, "Bad Gateway"),
                        cancel);
        return;
    }
    GOutputStream* upstream_out = g_io_stream_get_output_stream(G_IO_STREAM(upstream.get()));
    const bool started = target->tunnel
                             ? write_all(out, "HTTP/1.1 200 Connection established\r\n\r\n", cancel)
                             : write_all(upstream_out, target->head, cancel);
    if (!started || !write_all(upstream_out, rest, cancel)) return;

    // From here bytes only pass through, for as long as either side keeps its end open.
    g_socket_set_timeout(client_socket, 0);
    // The connector's timeout stays on the socket it made: an idle tunnel (a WebSocket, a
    // long poll) would end after it.
    g_socket_set_timeout(g_socket_connection_get_socket(upstream.get()), 0);
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    g_io_stream_splice_async(
        G_IO_STREAM(client), G_IO_STREAM(upstream.get()),
        GIOStreamSpliceFlags(G_IO_STREAM_SPLICE_CLOSE_STREAM1 | G_IO_STREAM_SPLICE_CLOSE_STREAM2),
        G_PRIORITY_DEFAULT, cancel,
        +[](GObject*, GAsyncResult* result, gpointer data) {
            (void)g_io_stream_splice_finish(result, nullptr);
            g_main_loop_quit(static_cast<GMainLoop*>(data));
        },
        loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

}  // namespace tovrel::framework::gtk
