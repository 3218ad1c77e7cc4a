// SPDX-License-Identifier: Apache-2.0
// The link thread's side of etcd: the channels to the endpoints, the
// completion queue every call reports to, and the calls themselves. Only the
// link thread touches anything here. A unary call is sent again on the next
// endpoint when the one it reached cannot answer (unreachable, no leader,
// a request timed out inside etcd, or no answer within the attempt's share
// of the time-out, so that one member that hangs cannot use it all), until
// its deadline: every request the link makes decides the same whether etcd
// saw an earlier copy or not (a transaction that finds its pair there reads
// it back), so sending it again is never a guess. A call with no decision by
// its deadline ends as a failure, never as an answer.
#pragma once

#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"

namespace fleet {

using steady_time = std::chrono::steady_clock::time_point;

// Why etcd did not decide a request. Never a guess: a failed request may or
// may not have been carried out by etcd, and the caller tells no client
// either way.
enum class failure_kind {
    none,
    timeout,       // no answer within the time-out
    unavailable,   // no endpoint reached, or none with a leader (no quorum)
    compacted,     // the revision asked for was compacted away
    rejected,      // etcd refused the request (its text says why)
    inconsistent,  // etcd's keys do not follow the layout
    stopped,       // the link ended first
};
const char* describe(failure_kind kind);

struct failure {
    failure_kind kind = failure_kind::none;
    std::string detail;  // etcd's or gRPC's text
    explicit operator bool() const { return kind != failure_kind::none; }
};

struct tls_files {
    std::string ca_cert;  // empty: plain text
    std::string cert;
    std::string key;
};

// Something the completion queue reports on: a call's step or a timer.
class pending_event {
public:
    virtual ~pending_event() = default;
    virtual void on_event(bool ok) = 0;
    virtual void cancel() = 0;
};

class link_core {
public:
    // False with error when a TLS file cannot be read.
    bool open(const std::vector<std::string>& endpoints, const tls_files& tls, std::string& error);

    grpc::CompletionQueue queue;
    bool stopping = false;
    // Every call and timer under way, so that stopping can cancel them.
    std::unordered_set<pending_event*> live;

    etcdserverpb::KV::Stub& kv() { return *endpoints_[current_].kv; }
    etcdserverpb::Watch::Stub& watch() { return *endpoints_[current_].watch; }
    std::size_t current() const { return current_; }
    std::size_t endpoint_count() const { return endpoints_.size(); }
    // The endpoint at index failed: the next call goes to the next one.
    void move_on(std::size_t failed);

private:
    struct endpoint {
        std::shared_ptr<grpc::Channel> channel;
        std::unique_ptr<etcdserverpb::KV::Stub> kv;
        std::unique_ptr<etcdserverpb::Watch::Stub> watch;
    };
    std::vector<endpoint> endpoints_;
    std::size_t current_ = 0;
};

// What a status says, given whether the call may still be sent again.
failure failure_of(const grpc::Status& status);
bool worth_another_endpoint(const grpc::Status& status);

// A wait on the completion queue, then fn (not when cancelled).
void start_timer(link_core& core, steady_time when, std::function<void()> fn);

void set_deadline(grpc::ClientContext& context, steady_time deadline);

// Sends a Txn (or a Range) until etcd answers or the deadline passes; done
// gets the response, or the failure with a default response.
using txn_done = std::function<void(const failure&, const etcdserverpb::TxnResponse&)>;
void start_txn(link_core& core, etcdserverpb::TxnRequest request, steady_time deadline,
               txn_done done);
using range_done = std::function<void(const failure&, const etcdserverpb::RangeResponse&)>;
void start_range(link_core& core, etcdserverpb::RangeRequest request, steady_time deadline,
                 range_done done);

// A watch stream on the current endpoint: on_response for each response
// (the first says it was created), on_end once with the status it ended on.
// The member must show it is alive: it answers the creation by answer_by,
// and from then on it is asked for its progress every `every`, which it
// answers at once even when nothing is put. A member that lets a check pass
// without any answer (it hangs, its process is stopped, its machine went
// silent: its sockets may still take the bytes) has the stream ended with
// DEADLINE_EXCEEDED, so the watch goes on elsewhere instead of waiting on
// it. Progress answers carry no events: on_response sees them and finds
// nothing to apply.
class watch_stream final : public pending_event {
public:
    using response_fn = std::function<void(const etcdserverpb::WatchResponse&)>;
    using end_fn = std::function<void(const grpc::Status&)>;
    static watch_stream* start(link_core& core, etcdserverpb::WatchRequest create,
                               steady_time answer_by, std::chrono::milliseconds every,
                               response_fn on_response, end_fn on_end);
    void on_event(bool ok) override;
    void cancel() override { context_.TryCancel(); }

private:
    watch_stream(link_core& core, response_fn on_response, end_fn on_end);
    // The one write under way at a time (the creation, then a progress
    // request), reported to a tag of its own beside the reads.
    class write_done final : public pending_event {
    public:
        explicit write_done(watch_stream& stream) : stream_(stream) {}
        void on_event(bool ok) override { stream_.on_written(ok); }
        void cancel() override {}

    private:
        watch_stream& stream_;
    };
    void on_written(bool ok);
    void check();  // the member answered since the last check, or the stream ends
    void finish_when_idle();

    link_core& core_;
    grpc::ClientContext context_;
    std::unique_ptr<
        grpc::ClientAsyncReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>>
        stream_;
    etcdserverpb::WatchRequest create_;
    etcdserverpb::WatchRequest progress_;
    etcdserverpb::WatchResponse response_;
    grpc::Status status_;
    write_done write_done_{*this};
    std::chrono::milliseconds every_{0};
    bool started_ = false;
    bool writing_ = false;      // a write is under way
    bool reads_ended_ = false;  // a read failed: the stream is ending
    bool finishing_ = false;    // Finish asked; its event deletes the stream
    bool answered_ = false;     // a response since the last check
    bool unanswered_ = false;   // ended by a check
    // True once the stream has ended: a check that comes later does nothing.
    std::shared_ptr<bool> ended_ = std::make_shared<bool>(false);
    response_fn on_response_;
    end_fn on_end_;
};

}  // namespace fleet
