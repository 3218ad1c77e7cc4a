// SPDX-License-Identifier: Apache-2.0
#include "server/metrics.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

#include "server/fleet_stage.h"
#include "server/journal.h"
#include "server/messages.h"
#include "server/start_up.h"

namespace {

// The listen backlog: how many finished connections the kernel may hold for the page before they
// are accepted.
constexpr int metrics_backlog = 16;

void close_metrics_descriptor(int d) {
    if (::close(d) == -1) report_system_error("close metrics connection");
}

// The descriptor leaves the watched set before it is closed, so select is never asked about a
// closed number; fd -1 marks the slot free for free_or_oldest and oldest_connection.
void drop_connection(server_state& s, metrics_connection& c) {
    FD_CLR(c.fd, &s.watched_set);
    close_metrics_descriptor(c.fd);
    c.fd = -1;
}

// Oldest means the smallest order among the live slots, and order comes from ++m.accepted, so the
// earliest accepted wins; nullptr when no slot holds a descriptor.
metrics_connection* oldest_connection(metrics_service& m) {
    metrics_connection* oldest = nullptr;
    for (metrics_connection& c : m.connections) {
        if (c.fd >= 0 && (oldest == nullptr || c.order < oldest->order)) oldest = &c;
    }
    return oldest;
}

// A free slot first; when none is free every slot holds a descriptor, so the oldest of them is
// closed and its slot handed back. The page thus never holds more scrapers than it has slots.
metrics_connection* free_or_oldest(server_state& s, metrics_service& m) {
    for (metrics_connection& c : m.connections) {
        if (c.fd < 0) return &c;
    }
    metrics_connection* oldest = oldest_connection(m);
    drop_connection(s, *oldest);
    return oldest;
}

// A datagram socket held only for its descriptor number: closing it gives accept4 a descriptor
// when the process has none left.
int make_reserve() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

// Once a descriptor of the page's is free again, it becomes the reserve.
// Quiet: while descriptors are short this may fail, and is tried again at
// the next connection's end.
void restore_reserve(metrics_service& m) {
    if (m.reserve < 0) m.reserve = make_reserve();
}

// EMFILE is the process's own limit, ENFILE the system's; both mean a descriptor can be had only
// by closing one.
bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

// A scraper's connection. When the stream clients hold every descriptor,
// the page makes room for it, from its reserve or else by closing its own
// oldest connection, as a new stream client makes room. -1 (errno set) when
// there is none to take.
int accept_with_room(server_state& s, metrics_service& m) {
    const int d = ::accept4(s.metrics_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // Success, or a failure other than a shortage, goes back as it is; only a shortage earns a
    // second try.
    if (d >= 0 || !out_of_descriptors(errno)) return d;
    // The reserve goes first; -1 records that it is gone so that restore_reserve makes it again
    // later.
    if (m.reserve >= 0) {
        close_metrics_descriptor(m.reserve);
        m.reserve = -1;
    } else if (metrics_connection* oldest = oldest_connection(m); oldest != nullptr) {
        drop_connection(s, *oldest);
    } else {
        // Nothing of the page's own to close: the failure is told as a shortage, so that
        // accept_scraper reports it and rests the listener.
        errno = EMFILE;
        return -1;
    }
    // The second try may fail too; errno is then this accept's.
    return ::accept4(s.metrics_listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

void accept_scraper(server_state& s, metrics_service& m) {
    const int d = accept_with_room(s, m);
    if (d < 0) {
        // Saved first: restore_reserve calls socket, which may change errno.
        const int error = errno;
        restore_reserve(m);  // when it was given up for nothing
        // Nothing pending, or a scraper gone before it was taken: not an error, and the listener
        // stays watched.
        if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) {
            return;
        }
        // No descriptor even so: the atoms' clients come first, so none is
        // evicted for the page; it rests until the next pass. Said once for
        // each shortage, not at every pass that finds it still there.
        errno = error;
        if (!m.said_no_descriptor) report_system_error("accept metrics connection");
        m.said_no_descriptor = true;
        // Out of the watched set for one pass: metrics_stage watches it again on its next call, so
        // a shortage does not make select wake at every pass.
        FD_CLR(s.metrics_listener, &s.watched_set);
        m.listener_resting = true;
        return;
    }
    // A connection taken ends the shortage, so the next one is reported again.
    m.said_no_descriptor = false;
    // FD_SET with a descriptor at or beyond FD_SETSIZE falls outside the fd_set.
    if (d >= FD_SETSIZE) {
        close_metrics_descriptor(d);  // it would not fit the select set
        return;
    }
    metrics_connection* c = free_or_oldest(s, m);
    c->fd = d;
    // Orders rise with each accept, the first being 1, so oldest_connection can compare them.
    c->order = ++m.accepted;
    // The slot may be reused, so the count of bytes read starts again for the new request.
    c->received = 0;
    FD_SET(d, &s.watched_set);
}

const char* status_line(http_request_kind kind) {
    switch (kind) {
        case http_request_kind::metrics:
            return "200 OK";
        case http_request_kind::not_found:
            return "404 Not Found";
        // bad, and incomplete should it ever come here; serve_connection turns an incomplete
        // request into bad before responding.
        default:
            return "400 Bad Request";
    }
}

// One write: the response is small, and a scraper that cannot take it at
// once gets what fitted, and a Content-Length that tells it so.
void respond(server_state& s, int d, http_request_kind kind) {
    // The page for a metrics request; otherwise the status itself, such as "404 Not Found\n".
    const std::string body = kind == http_request_kind::metrics
                                 ? render_metrics(s)
                                 : std::string(status_line(kind)) + "\n";
    // Version 0.0.4 is the content type of Prometheus's text format.
    const char* type = kind == http_request_kind::metrics
                           ? "text/plain; version=0.0.4; charset=utf-8"
                           : "text/plain; charset=utf-8";
    char head[256];
    // Connection: close tells the scraper the same thing serve_connection does by closing right
    // after this send.
    const int n = std::snprintf(head, sizeof head,
                                "HTTP/1.1 %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\n"
                                "Connection: close\r\n\r\n",
                                status_line(kind), type, body.size());
    std::string response(head, static_cast<std::size_t>(n));
    response += body;
    // MSG_NOSIGNAL turns a gone scraper into EPIPE rather than SIGPIPE, MSG_DONTWAIT keeps the
    // loop from waiting; EPIPE and ECONNRESET mean the scraper left, which is not reported. A
    // partial send is not resumed.
    if (::send(d, response.data(), response.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
        errno != EPIPE && errno != ECONNRESET) {
        report_system_error("send metrics");
    }
    // The longest pass is shown per scrape interval, so that it can be
    // alerted on: the next page starts again from this one.
    if (kind == http_request_kind::metrics) s.counters.longest_pass_ns = 0;
}

// Reads what has come; answers and closes once the request is whole, or
// too long to be one, or the scraper has gone.
void serve_connection(server_state& s, metrics_connection& c) {
    // Never zero here: a request that fills the buffer is answered and closed in the same call.
    const std::size_t room = max_metrics_request - c.received;
    const ssize_t n = ::recv(c.fd, c.request + c.received, room, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    // Zero is the scraper closing its end; any other error ends the connection too, and the freed
    // descriptor can become the reserve again.
    if (n <= 0) {
        drop_connection(s, c);
        restore_reserve(*s.metrics);
        return;
    }
    c.received += static_cast<std::size_t>(n);
    // The whole request so far is classified anew after each read, since its end may have come in
    // the last piece.
    http_request_kind kind = classify_request(std::string_view(c.request, c.received));
    if (kind == http_request_kind::incomplete) {
        // A full buffer with no end in it is answered 400 rather than read further.
        if (c.received < max_metrics_request) return;
        kind = http_request_kind::bad;
    }
    respond(s, c.fd, kind);
    drop_connection(s, c);
    restore_reserve(*s.metrics);
}

}  // namespace

int open_metrics_listener(const socket_address& address) {
    // Non-blocking, so an accept with nothing pending returns EAGAIN instead of stopping the loop.
    const int fd = ::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        report_system_error("metrics socket");
        return -1;
    }
    const int on = 1;
    // SO_REUSEADDR lets a restarted server bind the port while connections of the previous one
    // linger.
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        report_system_error("metrics SO_REUSEADDR");
    } else if (::bind(fd, address.get(), address.length) != 0) {
        report_system_error("metrics bind");
    } else if (::listen(fd, metrics_backlog) != 0) {
        report_system_error("metrics listen");
    } else if (fd >= FD_SETSIZE) {
        write_err("metrics socket: descriptor %d does not fit the select set\n", fd);
    } else {
        return fd;
    }
    ::close(fd);
    return -1;
}

void start_metrics(server_state& s, metrics_service& m, int listener) {
    // The process files are opened once; when that fails, process_known stays false and the
    // process families are left off the page.
    m.process_known = open_process_files(m.process);
    m.reserve = make_reserve();
    // Without a reserve the page is still served; accept_with_room then falls back on closing its
    // oldest connection.
    if (m.reserve < 0) report_system_error("metrics reserve socket");
    // From here on metrics_stage and forget_metrics_connections act; before, they return at once.
    s.metrics = &m;
    s.metrics_listener = listener;
    FD_SET(listener, &s.watched_set);
}

// Connections are served before the listener, so a descriptor or slot freed by a request answered
// in this pass can go to a new scraper.
void metrics_stage(server_state& s, const fd_set& ready) {
    if (s.metrics == nullptr) return;
    metrics_service& m = *s.metrics;
    for (metrics_connection& c : m.connections) {
        if (c.fd >= 0 && FD_ISSET(c.fd, &ready)) serve_connection(s, c);
    }
    // The resting listener was not watched by this pass's select, so its ready bit says nothing;
    // it is only watched again, and accepts from the next pass on.
    if (m.listener_resting) {
        m.listener_resting = false;
        FD_SET(s.metrics_listener, &s.watched_set);
    } else if (FD_ISSET(s.metrics_listener, &ready)) {
        accept_scraper(s, m);
    }
}

// Only forgets: slots whose descriptors are in closed become free, without a close or FD_CLR here.
void forget_metrics_connections(server_state& s, const fd_set& closed) {
    if (s.metrics == nullptr) return;
    for (metrics_connection& c : s.metrics->connections) {
        if (c.fd >= 0 && FD_ISSET(c.fd, &closed)) c.fd = -1;
    }
}

// Incomplete until a line end and an empty line have come. "GET /metrics HTTP/1.1\r\n\r\n" gives
// metrics, "POST /metrics HTTP/1.1" not_found, "GET /metrics" (one space) bad.
http_request_kind classify_request(std::string_view request) {
    const std::size_t line_end = request.find('\n');
    if (line_end == std::string_view::npos) return http_request_kind::incomplete;
    // A request without headers ends at its first empty line.
    if (request.find("\r\n\r\n") == std::string_view::npos &&
        request.find("\n\n") == std::string_view::npos) {
        return http_request_kind::incomplete;
    }
    std::string_view line = request.substr(0, line_end);
    // The CR is dropped so the version is compared without it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t first_space = line.find(' ');
    const std::size_t last_space = line.rfind(' ');
    // Fewer than two spaces. With more, the first and last split the line, so "GET /a b HTTP/1.1"
    // has the target "/a b".
    if (first_space == std::string_view::npos || first_space == last_space) {
        return http_request_kind::bad;
    }
    const std::string_view method = line.substr(0, first_space);
    const std::string_view target = line.substr(first_space + 1, last_space - first_space - 1);
    const std::string_view version = line.substr(last_space + 1);
    // Only the "HTTP/" prefix of the version is checked; "GET  HTTP/1.1", with two spaces, leaves
    // an empty target and is bad.
    if (version.substr(0, 5) != "HTTP/" || target.empty()) return http_request_kind::bad;
    // A query string is allowed: "/metrics?x=1" is the page, "/metricsx" is not.
    const bool page = target == "/metrics" || target.substr(0, 9) == "/metrics?";
    // Any method other than GET gets 404, even on /metrics.
    return method == "GET" && page ? http_request_kind::metrics : http_request_kind::not_found;
}

namespace {

double seconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }

// Builds the page in Prometheus's text format in text, line by line through append.
class exposition {
public:
    void family(const char* name, const char* type, const char* help) {
        append("# HELP %s %s\n# TYPE %s %s\n", name, help, name, type);
    }
    // labels, when given, bring their own braces, such as {stream="stdout"}.
    void sample(const char* name, std::uint64_t value, const char* labels = "") {
        append("%s%s %" PRIu64 "\n", name, labels, value);
    }
    // Nine significant digits: 0.0015 prints as 0.0015, 1234.56789012 as 1234.56789.
    void sample_seconds(const char* name, double value, const char* labels = "") {
        append("%s%s %.9g\n", name, labels, value);
    }
    // A time since the epoch, to the millisecond.
    void sample_epoch(const char* name, double value) { append("%s %.3f\n", name, value); }
    void counter(const char* name, const char* help, std::uint64_t value) {
        family(name, "counter", help);
        sample(name, value);
    }
    void gauge(const char* name, const char* help, std::uint64_t value) {
        family(name, "gauge", help);
        sample(name, value);
    }
    // The samples of one histogram of durations: cumulative buckets with
    // their bounds in seconds, then the sum and the count. labels: the
    // others, "" or such as transport="udp",kind="ping".
    template <const auto& bounds_ns>
    void histogram(const char* name, const duration_histogram<bounds_ns>& h,
                   const char* labels = "") {
        // Here labels come without braces, as they are joined with le inside one pair. The buckets
        // are cumulative: bounds of 1 ms and 10 ms with counts 2, 3 and 1 print le="0.001" 2,
        // le="0.01" 5 and le="+Inf" 6.
        const char* comma = labels[0] != '\0' ? "," : "";
        std::uint64_t below = 0;
        for (std::size_t b = 0; b < h.bucket_count; ++b) {
            below += h.counts[b];
            append("%s_bucket{%s%sle=\"%.9g\"} %" PRIu64 "\n", name, labels, comma,
                   seconds(h.bounds[b]), below);
        }
        // counts holds one more entry than bounds: what exceeded the last bound, counted only in
        // +Inf.
        below += h.counts[h.bucket_count];
        append("%s_bucket{%s%sle=\"+Inf\"} %" PRIu64 "\n", name, labels, comma, below);
        // The sum and count lines take braces only when there are labels, so an unlabelled
        // histogram prints name_sum 0.5 with none.
        const char* open = labels[0] != '\0' ? "{" : "";
        const char* close = labels[0] != '\0' ? "}" : "";
        append("%s_sum%s%s%s %.9g\n", name, open, labels, close, seconds(h.sum_ns));
        // The count is the +Inf bucket's, every observation.
        append("%s_count%s%s%s %" PRIu64 "\n", name, open, labels, close, below);
    }
    std::string text;

private:
    void append(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

void exposition::append(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // vsnprintf returns the length the whole line would have; a line past 511 bytes is kept only
    // up to that length, and a failed format adds nothing.
    if (n > 0) text.append(line, std::min(static_cast<std::size_t>(n), sizeof line - 1));
}

// The fleet mode's families (-etcd).
void render_fleet_metrics(exposition& page, const fleet_stats& f) {
    // A negative revision shows as 0, as the gauge is unsigned.
    page.gauge("atom_server_etcd_revision_applied",
               "etcd's revision the table in memory is a copy of.",
               static_cast<std::uint64_t>(std::max<std::int64_t>(f.revision_applied, 0)));
    page.counter("atom_server_etcd_table_loads_total",
                 "Whole reads of the table from etcd: at start-up, and after a compaction cut the "
                 "watch.",
                 f.table_loads);
    page.family("atom_server_etcd_associations_total", "counter",
                "Pairs sent to etcd to associate, by what etcd decided (failed: not decided).");
    // outcomes[i] labels associations[i]; the four go out in this order.
    const char* const outcomes[4] = {"accepted", "string_taken", "value_taken", "failed"};
    char labels[64];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(labels, sizeof labels, "{outcome=\"%s\"}", outcomes[i]);
        page.sample("atom_server_etcd_associations_total", f.associations[i], labels);
    }
    page.family("atom_server_etcd_failures_total", "counter",
                "Requests to etcd and watches that failed, by kind.");
    // fleet_failure_labels[i] names failures[i].
    for (int i = 0; i < fleet_failure_kinds; ++i) {
        std::snprintf(labels, sizeof labels, "{kind=\"%s\"}", fleet_failure_labels[i]);
        page.sample("atom_server_etcd_failures_total", f.failures[i], labels);
    }
    page.gauge("atom_server_etcd_waiting_requests", "Requests waiting for etcd's decision.",
               f.waiting);
    // A summary of sum and count only, no quantiles.
    page.family("atom_server_etcd_round_trip_seconds", "summary",
                "Time from sending a pass's associations or misses to etcd to their answer.");
    page.sample_seconds("atom_server_etcd_round_trip_seconds_sum", seconds(f.round_trip_ns));
    page.sample("atom_server_etcd_round_trip_seconds_count", f.round_trips);
    page.counter("atom_server_etcd_undecided_requests_total",
                 "Requests left unanswered because etcd did not decide them.", f.undecided);
    page.counter("atom_server_etcd_pairs_refused_total",
                 "Pairs from etcd not taken into memory: they break the one-to-one rule with "
                 "pairs memory holds.",
                 f.pairs_refused);
    page.counter("atom_server_etcd_bad_keys_total",
                 "Keys under the prefix's s/ whose content is not a value.", f.bad_keys);
}

// Labels by index: counters indexed [t][k] are labelled transport_label[t] and kind_label[k].
const char* const transport_label[transport_count] = {"udp", "tcp"};
const char* const kind_label[request_kind_count] = {"string_to_atom", "atom_to_string", "associate",
                                                    "ping", "other"};

// Nothing when there is no metrics service, its process files were not opened, or this read fails;
// the page then leaves off the process families and the client capacity.
std::optional<process_figures> read_figures(metrics_service* m) {
    process_figures p;
    if (m == nullptr || !m->process_known || !read_process_figures(m->process, p)) {
        return std::nullopt;
    }
    return p;
}

// How many stream clients the server can hold at once: the descriptors it
// may have (within the select set), less those it keeps for itself. The
// page's connections come and go and are not its own; its reserve is,
// whether or not a connection holds it now.
std::uint64_t stream_client_capacity(const server_state& s, const process_figures& p,
                                     std::uint64_t clients) {
    // Descriptors not held by clients count as the server's own, then the page's live connections
    // are taken off, the reserve's kept in. Say 20 open, 12 clients and 2 scrapers: own is 8, then
    // 6, and 7 with the reserve closed; a limit of 1024 within FD_SETSIZE gives 1017.
    std::uint64_t own = p.open_descriptors - std::min(p.open_descriptors, clients);
    for (const metrics_connection& c : s.metrics->connections) {
        if (c.fd >= 0 && own > 0) --own;
    }
    if (s.metrics->reserve < 0) ++own;
    const std::uint64_t usable =
        std::min<std::uint64_t>(p.max_descriptors, static_cast<std::uint64_t>(FD_SETSIZE));
    // The min keeps the difference from wrapping when own exceeds the usable count.
    return usable - std::min(usable, own);
}

// The standard process_* families, as Prometheus's client libraries name
// them, so that dashboards made for any exporter show them.
void render_process(exposition& page, const metrics_service& m, const process_figures& p) {
    page.family("process_cpu_seconds_total", "counter",
                "Total user and system CPU time spent in seconds.");
    page.sample_seconds("process_cpu_seconds_total", p.cpu_seconds);
    page.gauge("process_resident_memory_bytes", "Resident memory size in bytes.", p.resident_bytes);
    page.gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", p.virtual_bytes);
    page.gauge("process_open_fds", "Number of open file descriptors.", p.open_descriptors);
    page.gauge("process_max_fds", "Maximum number of open file descriptors.", p.max_descriptors);
    // Left off when the start time is not known.
    if (m.process.start_time > 0) {
        page.family("process_start_time_seconds", "gauge",
                    "Start time of the process since unix epoch in seconds.");
        page.sample_epoch("process_start_time_seconds", m.process.start_time);
    }
}

}  // namespace

std::string render_metrics(const server_state& s) {
    exposition page;
    page.text.reserve(4096);
    const server_counters& c = s.counters;
    const atom_table& atoms = *s.atoms;

    char labels[128];
    // A version too long for labels is cut.
    std::snprintf(labels, sizeof labels, "{version=\"%s\"}", server_version);
    page.family("atom_server_build_info", "gauge", "The server's version, in its label.");
    page.sample("atom_server_build_info", 1, labels);
    page.gauge("atom_server_start_time_seconds",
               "When the server started, in seconds since the epoch.",
               static_cast<std::uint64_t>(c.started_at));
    // A clock behind the start gives 0, not a wrapped number.
    const std::int64_t up = s.clock() - c.started_at;
    page.gauge("atom_server_uptime_seconds", "Seconds since the server started.",
               static_cast<std::uint64_t>(up > 0 ? up : 0));

    page.gauge("atom_server_atoms", "Associations in the table.", atoms.size());
    // SIZE_MAX means no limit was set, and the gauge is left off.
    if (atoms.max_atoms != SIZE_MAX) {
        page.gauge("atom_server_max_atoms",
                   "Associations beyond this many are not made (-max_atoms).", atoms.max_atoms);
    }
    page.gauge("atom_server_table_memory_bytes",
               "Memory the table holds for its associations, approximately.", atoms.memory_bytes());

    page.family("atom_server_requests_total", "counter", "Requests served, by transport and kind.");
    for (int t = 0; t < transport_count; ++t) {
        // One sample for every transport and kind, zeros included, so every series exists from the
        // first scrape on.
        for (int k = 0; k < request_kind_count; ++k) {
            std::snprintf(labels, sizeof labels, "{transport=\"%s\",kind=\"%s\"}",
                          transport_label[t], kind_label[k]);
            page.sample("atom_server_requests_total", c.requests[t][k], labels);
        }
    }
    page.family("atom_server_request_duration_seconds", "histogram",
                "Time to handle a request, from the end of the previous one of its batch (a "
                "pass's datagrams, a client's frames of the pass), by transport and kind; "
                "sending the reply not counted.");
    for (int t = 0; t < transport_count; ++t) {
        for (int k = 0; k < request_kind_count; ++k) {
            // No braces: histogram adds them around these labels and le.
            std::snprintf(labels, sizeof labels, "transport=\"%s\",kind=\"%s\"", transport_label[t],
                          kind_label[k]);
            page.histogram("atom_server_request_duration_seconds", c.request_time[t][k], labels);
        }
    }
    page.family("atom_server_lookups_total", "counter",
                "Lookups by kind and result: hit (the string or value is bound; a string bound "
                "to -1 too) or miss.");
    // The lookup kinds are the first entries of kind_label; r is 0 for hit, 1 for miss.
    for (int k = 0; k < lookup_kind_count; ++k) {
        for (int r = 0; r < 2; ++r) {
            std::snprintf(labels, sizeof labels, "{kind=\"%s\",result=\"%s\"}", kind_label[k],
                          r == 0 ? "hit" : "miss");
            page.sample("atom_server_lookups_total", c.lookups[k][r], labels);
        }
    }
    page.family("atom_server_received_bytes_total", "counter",
                "Bytes of requests received, by transport (frames' length bytes included).");
    for (int t = 0; t < transport_count; ++t) {
        std::snprintf(labels, sizeof labels, "{transport=\"%s\"}", transport_label[t]);
        page.sample("atom_server_received_bytes_total", c.received_bytes[t], labels);
    }
    page.family("atom_server_sent_bytes_total", "counter",
                "Bytes of replies sent, by transport (frames' length bytes included).");
    for (int t = 0; t < transport_count; ++t) {
        std::snprintf(labels, sizeof labels, "{transport=\"%s\"}", transport_label[t]);
        page.sample("atom_server_sent_bytes_total", c.sent_bytes[t], labels);
    }
    page.family("atom_server_associations_total", "counter",
                "Association requests by outcome: accepted (new or already so), refused (string "
                "or value taken), not_stored (no memory, a failed journal write, -max_atoms).");
    page.sample("atom_server_associations_total", c.associations_accepted,
                "{outcome=\"accepted\"}");
    page.sample("atom_server_associations_total", c.associations_refused, "{outcome=\"refused\"}");
    page.sample("atom_server_associations_total", c.associations_not_stored,
                "{outcome=\"not_stored\"}");

    std::uint64_t clients = 0;
    // Counted by scanning every client slot at each page.
    for (int d = 0; d < max_clients; ++d) clients += slot_in_use(s, d) ? 1 : 0;
    page.gauge("atom_server_stream_clients", "Stream (TCP) clients connected.", clients);
    page.counter("atom_server_stream_connections_accepted_total",
                 "Stream (TCP) connections accepted as clients.", c.connections_accepted);
    // Read once and used twice: the capacity below and the process families at the end.
    const std::optional<process_figures> process = read_figures(s.metrics);
    if (process) {
        page.gauge("atom_server_stream_clients_max",
                   "Stream (TCP) clients the server can hold at once: its descriptor limit "
                   "(within the select set), less the descriptors it keeps for itself.",
                   stream_client_capacity(s, *process, clients));
    }
    page.counter("atom_server_stream_connections_refused_total",
                 "Stream (TCP) connections closed at once, unserved, because no descriptor was "
                 "free for them.",
                 c.connections_refused);
    page.counter("atom_server_stream_evictions_total",
                 "Clients closed to make room for a new connection when descriptors ran out.",
                 c.evictions);
    page.counter("atom_server_idle_sweeps_total", "Hourly sweeps for idle clients run.", c.sweeps);
    page.counter("atom_server_idle_timeouts_total", "Clients closed by a sweep for being idle.",
                 c.idle_timeouts);

    page.family("atom_server_messages_dropped_total", "counter",
                "Notices, traces and errors dropped because their stream was not writable.");
    page.sample("atom_server_messages_dropped_total", messages_dropped_on_output(),
                "{stream=\"stdout\"}");
    page.sample("atom_server_messages_dropped_total", messages_dropped_on_error(),
                "{stream=\"stderr\"}");

    // Only with a journal; the journal families are left off otherwise.
    if (s.journal != nullptr) {
        const journal_stats& j = *s.journal;
        page.counter("atom_server_journal_records_total",
                     "Records written to the journal since the start.", j.records);
        page.counter("atom_server_journal_written_bytes_total",
                     "Bytes written to the journal since the start.", j.bytes);
        page.family("atom_server_journal_write_seconds_total", "counter",
                    "Time spent writing journal records.");
        page.sample_seconds("atom_server_journal_write_seconds_total", seconds(j.write_ns));
        page.family("atom_server_journal_sync_seconds_total", "counter",
                    "Time spent syncing the journal to disk (-fsync).");
        page.sample_seconds("atom_server_journal_sync_seconds_total", seconds(j.sync_ns));
        page.family("atom_server_journal_write_duration_seconds", "histogram",
                    "Time each commit spent writing its pass's records.");
        page.histogram("atom_server_journal_write_duration_seconds", j.write_time);
        page.family("atom_server_journal_sync_duration_seconds", "histogram",
                    "Time each commit spent in its one fdatasync (-fsync).");
        page.histogram("atom_server_journal_sync_duration_seconds", j.sync_time);
        page.gauge("atom_server_journal_size_bytes",
                   "The journal's size up to the end of its last good record.", j.size_bytes);
        // 1 before any commit, as last_commit_succeeded starts true.
        page.gauge("atom_server_journal_last_commit_success",
                   "1 when the latest commit put all its records in the journal (or none was "
                   "needed yet), 0 when it failed and its associations were not made.",
                   j.last_commit_succeeded ? 1 : 0);
        page.counter("atom_server_journal_commit_failures_total",
                     "Commits that failed: their passes' associations were not made.",
                     j.failed_commits);
        page.family("atom_server_journal_replay_seconds", "gauge",
                    "Time the journal's replay took at start-up.");
        // From the counters, not the journal's stats, but shown with them.
        page.sample_seconds("atom_server_journal_replay_seconds", c.journal_replay_seconds);
    }

    if (s.fleet != nullptr) render_fleet_metrics(page, s.fleet->stats);

    page.counter("atom_server_loop_passes_total", "Passes of the loop that served something.",
                 c.passes);
    page.family("atom_server_loop_longest_pass_seconds", "gauge",
                "The longest pass of the loop since the page was last served, its wait in "
                "select not counted.");
    // Reset by respond after each page served, so each scrape sees the longest pass since the one
    // before.
    page.sample_seconds("atom_server_loop_longest_pass_seconds", seconds(c.longest_pass_ns));
    page.family("atom_server_loop_pass_duration_seconds", "histogram",
                "Passes of the loop that served something, by time taken, the wait in select "
                "not counted.");
    page.histogram("atom_server_loop_pass_duration_seconds", c.pass_time);
    // The process families come last, and only when the figures could be read.
    if (process) render_process(page, *s.metrics, *process);
    return page.text;
}
