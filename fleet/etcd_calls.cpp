// SPDX-License-Identifier: Apache-2.0
#include "fleet/etcd_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fleet {

namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

// After every endpoint failed in turn, the next round waits this long, so a
// cluster that is down is not asked in a busy loop.
constexpr std::chrono::milliseconds round_pause{100};

// One attempt of a call gets at least this long, or a quarter of the call's
// time if that is more: a member that hangs (its leader gone, its proposal
// dropped, its machine silent) costs a part of the time-out, not all of it,
// and the rest goes to the members that can answer.
constexpr std::chrono::milliseconds least_attempt{500};

// Asking a member to answer only while it has a leader: a member that knows
// it has none says so at once (UNAVAILABLE) instead of holding the request
// until its own time-out.
void require_leader(grpc::ClientContext& context) { context.AddMetadata("hasleader", "true"); }

system_clock::time_point as_system(steady_time when) {
    return system_clock::now() +
           std::chrono::duration_cast<system_clock::duration>(when - steady_clock::now());
}

// A TLS file, read whole. gRPC takes what it is given without a word: an
// empty CA would make it trust the system's CAs instead, and a certificate
// or key that is not there would only show as handshakes that fail until
// the time-out. So a file that cannot be read, is not a regular file, or
// holds no PEM block is refused here, named, before anything is asked.
bool read_whole(const std::string& path, std::string& into, std::string& error) {
    const auto refuse = [&](const std::string& why) {
        error = path + ": " + why;
        return false;
    };
    // O_NONBLOCK: a named pipe would hold the open until some writer came;
    // it is refused below instead, and a regular file reads as ever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return refuse(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int saved = errno;
        ::close(fd);
        return refuse(std::string("fstat: ") + std::strerror(saved));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse("not a regular file");
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int saved = errno;
            ::close(fd);
            return refuse(std::string("read: ") + std::strerror(saved));
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (text.find("-----BEGIN ") == std::string::npos) return refuse("holds no PEM block");
    into = std::move(text);
    return true;
}

class timer final : public pending_event {
public:
    timer(link_core& core, std::function<void()> fn) : core_(core), fn_(std::move(fn)) {}
    void set(steady_time when) { alarm_.Set(&core_.queue, as_system(when), this); }
    void on_event(bool ok) override {
        core_.live.erase(this);
        auto fn = std::move(fn_);
        delete this;
        if (ok) fn();
    }
    void cancel() override { alarm_.Cancel(); }

private:
    link_core& core_;
    grpc::Alarm alarm_;
    std::function<void()> fn_;
};

template <class Request, class Response>
class unary_call final : public pending_event {
public:
    using prepare_fn = std::unique_ptr<grpc::ClientAsyncResponseReader<Response>> (
        etcdserverpb::KV::Stub::*)(grpc::ClientContext*, const Request&, grpc::CompletionQueue*);
    using done_fn = std::function<void(const failure&, const Response&)>;

    unary_call(link_core& core, Request request, steady_time deadline, prepare_fn prepare,
               done_fn done)
        : core_(core),
          request_(std::move(request)),
          deadline_(deadline),
          attempt_(std::max<steady_clock::duration>(least_attempt,
                                                    (deadline - steady_clock::now()) / 4)),
          prepare_(prepare),
          done_(std::move(done)) {}

    void send() {
        waiting_timer_ = false;
        context_ = std::make_unique<grpc::ClientContext>();
        set_deadline(*context_, std::min(deadline_, steady_clock::now() + attempt_));
        require_leader(*context_);
        endpoint_ = core_.current();
        response_.Clear();
        reader_ = (core_.kv().*prepare_)(context_.get(), request_, &core_.queue);
        reader_->StartCall();
        reader_->Finish(&response_, &status_, this);
    }

    void on_event(bool ok) override {
        if (waiting_timer_) {
            if (!ok || core_.stopping) return finish({failure_kind::stopped, "the link ended"});
            return send();
        }
        if (status_.ok()) return finish({});
        const bool time_left = steady_clock::now() < deadline_;
        // An attempt that ran out of its share of the time may have reached
        // a member that hangs, so the next attempt goes to the next member.
        // Sending the request again is safe even if the first copy is still
        // carried out later: a transaction that finds its pairs there reads
        // them back, and they are settled as accepted (or refused) exactly
        // as the first copy would have been; reads decide nothing.
        const bool attempt_ran_out = status_.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
        if (!core_.stopping && (worth_another_endpoint(status_) || attempt_ran_out) && time_left) {
            core_.move_on(endpoint_);
            if (++tries % core_.endpoint_count() != 0) return send();
            // Every member had its turn: a slow cluster gets more time for
            // each attempt of the next round (never more than twice what is
            // left, so many quick rounds cannot make it overflow).
            if (attempt_ < deadline_ - steady_clock::now()) attempt_ *= 2;
            waiting_timer_ = true;
            alarm_.Set(&core_.queue,
                       as_system(std::min(deadline_, steady_clock::now() + round_pause)), this);
            return;
        }
        // An endpoint that let the whole time run out may hang: the next
        // call tries another. A call that got no decision in time ends as a
        // failure (timeout or unavailable), never as an answer.
        if (attempt_ran_out) core_.move_on(endpoint_);
        finish(failure_of(status_));
    }

    void cancel() override {
        if (waiting_timer_) {
            alarm_.Cancel();
        } else {
            context_->TryCancel();
        }
    }

private:
    void finish(const failure& why) {
        core_.live.erase(this);
        auto done = std::move(done_);
        const Response response = std::move(response_);
        delete this;
        done(why, response);
    }

    link_core& core_;
    Request request_;
    steady_time deadline_;
    steady_clock::duration attempt_;  // the longest one attempt may take
    prepare_fn prepare_;
    done_fn done_;
    std::unique_ptr<grpc::ClientContext> context_;
    std::unique_ptr<grpc::ClientAsyncResponseReader<Response>> reader_;
    Response response_;
    grpc::Status status_;
    grpc::Alarm alarm_;
    bool waiting_timer_ = false;
    std::size_t endpoint_ = 0;
    std::size_t tries = 0;
};

template <class Request, class Response, class Prepare, class Done>
void start_unary(link_core& core, Request request, steady_time deadline, Prepare prepare,
                 Done done) {
    auto* call = new unary_call<Request, Response>(core, std::move(request), deadline, prepare,
                                                   std::move(done));
    core.live.insert(call);
    call->send();
}

}  // namespace

const char* describe(failure_kind kind) {
    switch (kind) {
        case failure_kind::none:
            return "no failure";
        case failure_kind::timeout:
            return "no answer from etcd in time";
        case failure_kind::unavailable:
            return "etcd unavailable";
        case failure_kind::compacted:
            return "revision compacted";
        case failure_kind::rejected:
            return "refused by etcd";
        case failure_kind::inconsistent:
            return "etcd's keys do not follow the layout";
        case failure_kind::stopped:
            return "the etcd link stopped";
    }
    return "unknown failure";
}

bool link_core::open(const std::vector<std::string>& endpoints, const tls_files& tls,
                     std::string& error) {
    std::shared_ptr<grpc::ChannelCredentials> credentials = grpc::InsecureChannelCredentials();
    if (!tls.ca_cert.empty()) {
        grpc::SslCredentialsOptions options;
        if (!read_whole(tls.ca_cert, options.pem_root_certs, error)) return false;
        if (!tls.cert.empty() && !read_whole(tls.cert, options.pem_cert_chain, error)) return false;
        if (!tls.key.empty() && !read_whole(tls.key, options.pem_private_key, error)) return false;
        credentials = grpc::SslCredentials(options);
    }
    grpc::ChannelArguments arguments;
    // A connection whose peer has gone silent (a machine lost, a cable cut)
    // is found by pings, since a watch may wait for a long time on it.
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
    arguments.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
    // A member that went away is tried again within a second or so of its
    // return (gRPC's own back-off grows to two minutes), so the link has
    // every member back soon after a failure ends.
    arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 200);
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    arguments.SetMaxReceiveMessageSize(-1);
    // gRPC waits ever longer between attempts to reach an endpoint that is
    // down, up to two minutes; a member that comes back must be used within
    // about a second, since a node with one endpoint follows nothing until
    // then.
    arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    for (const std::string& target : endpoints) {
        endpoint e;
        e.channel = grpc::CreateCustomChannel(target, credentials, arguments);
        e.kv = etcdserverpb::KV::NewStub(e.channel);
        e.watch = etcdserverpb::Watch::NewStub(e.channel);
        endpoints_.push_back(std::move(e));
    }
    return true;
}

void link_core::move_on(std::size_t failed) {
    if (failed == current_) current_ = (current_ + 1) % endpoints_.size();
}

failure failure_of(const grpc::Status& status) {
    switch (status.error_code()) {
        case grpc::StatusCode::OK:
            return {};
        case grpc::StatusCode::DEADLINE_EXCEEDED:
            return {failure_kind::timeout, status.error_message()};
        case grpc::StatusCode::UNAVAILABLE:
            return {failure_kind::unavailable, status.error_message()};
        case grpc::StatusCode::CANCELLED:
            return {failure_kind::stopped, status.error_message()};
        case grpc::StatusCode::OUT_OF_RANGE:
            if (status.error_message().find("compacted") != std::string::npos) {
                return {failure_kind::compacted, status.error_message()};
            }
            break;
        default:
            break;
    }
    return {failure_kind::rejected, status.error_message()};
}

bool worth_another_endpoint(const grpc::Status& status) {
    return status.error_code() == grpc::StatusCode::UNAVAILABLE;
}

void start_timer(link_core& core, steady_time when, std::function<void()> fn) {
    auto* t = new timer(core, std::move(fn));
    core.live.insert(t);
    t->set(when);
}

void set_deadline(grpc::ClientContext& context, steady_time deadline) {
    context.set_deadline(as_system(deadline));
}

void start_txn(link_core& core, etcdserverpb::TxnRequest request, steady_time deadline,
               txn_done done) {
    start_unary<etcdserverpb::TxnRequest, etcdserverpb::TxnResponse>(
        core, std::move(request), deadline, &etcdserverpb::KV::Stub::PrepareAsyncTxn,
        std::move(done));
}

void start_range(link_core& core, etcdserverpb::RangeRequest request, steady_time deadline,
                 range_done done) {
    start_unary<etcdserverpb::RangeRequest, etcdserverpb::RangeResponse>(
        core, std::move(request), deadline, &etcdserverpb::KV::Stub::PrepareAsyncRange,
        std::move(done));
}

watch_stream::watch_stream(link_core& core, response_fn on_response, end_fn on_end)
    : core_(core), on_response_(std::move(on_response)), on_end_(std::move(on_end)) {}

watch_stream* watch_stream::start(link_core& core, etcdserverpb::WatchRequest create,
                                  steady_time answer_by, std::chrono::milliseconds every,
                                  response_fn on_response, end_fn on_end) {
    auto* w = new watch_stream(core, std::move(on_response), std::move(on_end));
    core.live.insert(w);
    w->create_ = std::move(create);
    w->progress_.mutable_progress_request();
    w->every_ = every;
    // A member that loses its leader ends the watch instead of going quiet,
    // so the stream moves to a member that has one.
    require_leader(w->context_);
    w->stream_ = core.watch().PrepareAsyncWatch(&w->context_, &core.queue);
    w->stream_->StartCall(w);
    start_timer(core, answer_by, [w, ended = w->ended_] {
        if (!*ended) w->check();
    });
    return w;
}

void watch_stream::check() {
    if (reads_ended_) return;
    if (!answered_) {
        unanswered_ = true;
        context_.TryCancel();
        return;
    }
    answered_ = false;
    // A write still under way means the member does not even take the
    // bytes: the next check, with no answer, ends the stream.
    if (!writing_) {
        writing_ = true;
        stream_->Write(progress_, &write_done_);
    }
    start_timer(core_, steady_clock::now() + every_, [this, ended = ended_] {
        if (!*ended) check();
    });
}

void watch_stream::on_written(bool ok) {
    writing_ = false;
    if (!ok) {
        // The stream is broken; the read under way fails too and ends it.
        context_.TryCancel();
    }
    finish_when_idle();
}

// Finish only once no read or write is under way, so that nothing reports
// to a stream that is gone.
void watch_stream::finish_when_idle() {
    if (!reads_ended_ || writing_ || finishing_) return;
    finishing_ = true;
    stream_->Finish(&status_, this);
}

void watch_stream::on_event(bool ok) {
    if (finishing_) {
        *ended_ = true;
        core_.live.erase(this);
        auto on_end = std::move(on_end_);
        const grpc::Status status =
            unanswered_ ? grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                                       "the member did not answer the watch in time")
                        : status_;
        delete this;
        on_end(status);
        return;
    }
    if (!ok) {
        reads_ended_ = true;
        return finish_when_idle();
    }
    if (!started_) {
        // The call is under way: the creation goes, and the reads begin.
        started_ = true;
        writing_ = true;
        stream_->Write(create_, &write_done_);
    } else {
        answered_ = true;
        on_response_(response_);
    }
    response_.Clear();
    stream_->Read(&response_, this);
}

}  // namespace fleet
