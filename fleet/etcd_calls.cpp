// SPDX-License-Identifier: Apache-2.0
#include "fleet/etcd_calls.h"

#include <fstream>
#include <sstream>

namespace fleet {

namespace {

using std::chrono::steady_clock;
using std::chrono::system_clock;

// After every endpoint failed in turn, the next round waits this long, so a
// cluster that is down is not asked in a busy loop.
constexpr std::chrono::milliseconds round_pause{100};

system_clock::time_point as_system(steady_time when) {
    return system_clock::now() +
           std::chrono::duration_cast<system_clock::duration>(when - steady_clock::now());
}

bool read_whole(const std::string& path, std::string& into, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    into = text.str();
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
          prepare_(prepare),
          done_(std::move(done)) {}

    void send() {
        waiting_timer_ = false;
        context_ = std::make_unique<grpc::ClientContext>();
        set_deadline(*context_, deadline_);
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
        if (!core_.stopping && worth_another_endpoint(status_) && time_left) {
            core_.move_on(endpoint_);
            if (++tries % core_.endpoint_count() != 0) return send();
            waiting_timer_ = true;
            alarm_.Set(&core_.queue,
                       as_system(std::min(deadline_, steady_clock::now() + round_pause)), this);
            return;
        }
        // An endpoint that let the time run out may hang: the next call
        // tries another.
        if (status_.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) core_.move_on(endpoint_);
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
                                  response_fn on_response, end_fn on_end) {
    auto* w = new watch_stream(core, std::move(on_response), std::move(on_end));
    core.live.insert(w);
    w->create_ = std::move(create);
    // A member that loses its leader ends the watch instead of going quiet,
    // so the stream moves to a member that has one.
    w->context_.AddMetadata("hasleader", "true");
    w->stream_ = core.watch().PrepareAsyncWatch(&w->context_, &core.queue);
    w->stream_->StartCall(w);
    return w;
}

void watch_stream::on_event(bool ok) {
    if (step_ == step::finishing) {
        core_.live.erase(this);
        auto on_end = std::move(on_end_);
        const grpc::Status status = status_;
        delete this;
        on_end(status);
        return;
    }
    if (!ok) {
        step_ = step::finishing;
        stream_->Finish(&status_, this);
        return;
    }
    switch (step_) {
        case step::starting:
            step_ = step::writing;
            stream_->Write(create_, this);
            return;
        case step::writing:
            step_ = step::reading;
            break;
        case step::reading:
            on_response_(response_);
            break;
        case step::finishing:
            return;
    }
    response_.Clear();
    stream_->Read(&response_, this);
}

}  // namespace fleet
