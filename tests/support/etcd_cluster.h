// SPDX-License-Identifier: Apache-2.0
// Real etcd members for the fleet's tests, on loopback addresses of the
// test's private network namespace (127.0.0.21, .22, .23, client port 2379,
// peer port 2380), with their data in a temporary directory removed at the
// end. Only for use inside tests/in_netns.sh.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/server_process.h"

class etcd_cluster {
public:
    // Starts `members` members (1 to 3) and waits, at most `limit`, until
    // every one answers; check healthy().
    explicit etcd_cluster(int members, std::chrono::milliseconds limit = 30s);
    ~etcd_cluster();
    etcd_cluster(const etcd_cluster&) = delete;
    etcd_cluster& operator=(const etcd_cluster&) = delete;

    bool healthy() const { return healthy_; }
    // "127.0.0.21:2379,127.0.0.22:2379,...", or one member's.
    std::string endpoints() const;
    std::string endpoint(int member) const;
    std::vector<std::string> endpoint_list() const;

    void kill(int member);  // SIGKILL, and waits until it has ended
    // Starts a killed member again on its data; true once it answers.
    bool restart(int member, std::chrono::milliseconds limit = 30s);

    // etcdctl on every member still running, with its exit status and output.
    command_result etcdctl(const std::vector<std::string>& args) const;
    // What etcdctl prints for "get KEY --print-value-only", without the
    // newline; empty when the key is absent.
    std::string value_of(const std::string& key) const;
    // The cluster's current revision.
    long long revision() const;
    // A log of a member, for a failing test's message.
    std::string log(int member) const;

private:
    void launch(int member, bool fresh);
    bool wait_answering(const std::string& endpoints, std::chrono::milliseconds limit) const;
    std::string address(int member) const;

    int members_;
    std::string dir_;
    std::vector<pid_t> pids_;
    bool healthy_ = false;
};
