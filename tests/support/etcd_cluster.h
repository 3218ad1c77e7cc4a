// SPDX-License-Identifier: Apache-2.0
// Real etcd members for the fleet's tests, on loopback addresses of the
// test's private network namespace (127.0.0.21, .22, .23, client port 2379,
// peer port 2380), with their data in a temporary directory removed at the
// end. Only for use inside tests/in_netns.sh. In the TLS mode the members
// serve clients over TLS only and ask for a client certificate signed by a
// CA made for the cluster at start (EC P-256 with openssl, in the same
// directory); their peers talk plain text, which the tests do not look at.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/server_process.h"

enum class etcd_transport { plain, tls };

// The files a client of the TLS mode is given.
struct etcd_client_files {
    std::string ca_cert;  // the CA to trust
    std::string cert;     // the client's certificate and its key
    std::string key;
};

class etcd_cluster {
public:
    // Starts `members` members (1 to 3) and waits, at most `limit`, until
    // every one answers; check healthy().
    explicit etcd_cluster(int members, etcd_transport transport = etcd_transport::plain,
                          std::chrono::milliseconds limit = 30s);
    ~etcd_cluster();
    etcd_cluster(const etcd_cluster&) = delete;
    etcd_cluster& operator=(const etcd_cluster&) = delete;

    bool healthy() const { return healthy_; }
    // The TLS mode's files: what the cluster trusts and serves with, and a
    // CA and client certificate of a stranger, which it does not trust.
    const etcd_client_files& client_files() const { return trusted_; }
    const etcd_client_files& stranger_files() const { return stranger_; }
    // The directory the cluster's files are in, removed with it.
    const std::string& directory() const { return dir_; }
    // "127.0.0.21:2379,127.0.0.22:2379,...", or one member's.
    std::string endpoints() const;
    std::string endpoint(int member) const;
    std::vector<std::string> endpoint_list() const;

    void kill(int member);  // SIGKILL, and waits until it has ended
    // Starts a killed member again on its data; true once it answers.
    bool restart(int member, std::chrono::milliseconds limit = 30s);

    void freeze(int member);  // SIGSTOP: alive, its sockets accept, it answers nothing
    void thaw(int member);    // SIGCONT

    // etcdctl on every member still running, with its exit status and output.
    command_result etcdctl(const std::vector<std::string>& args) const;
    // What etcdctl prints for "get KEY --print-value-only", without the
    // newline; empty when the key is absent.
    std::string value_of(const std::string& key) const;
    // The member that is the leader now, or -1 when none says it is.
    int leader() const;
    // The cluster's current revision.
    long long revision() const;
    // A log of a member, for a failing test's message.
    std::string log(int member) const;

private:
    void launch(int member, bool fresh);
    bool make_certificates();
    std::vector<std::string> etcdctl_security() const;
    bool wait_answering(const std::string& endpoints, std::chrono::milliseconds limit) const;
    std::string address(int member) const;

    int members_;
    etcd_transport transport_;
    std::string dir_;
    etcd_client_files trusted_;
    etcd_client_files stranger_;
    std::vector<pid_t> pids_;
    std::vector<bool> frozen_;
    bool healthy_ = false;
};
