// SPDX-License-Identifier: Apache-2.0
#include "tests/support/etcd_cluster.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "tests/support/file_bytes.h"

namespace {

constexpr const char* etcd_path = "/usr/bin/etcd";
constexpr const char* etcdctl_path = "/usr/bin/etcdctl";

}  // namespace

etcd_cluster::etcd_cluster(int members, std::chrono::milliseconds limit)
    : members_(members), pids_(static_cast<std::size_t>(members), -1) {
    std::string pattern = "/tmp/etcd_cluster_XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    for (int m = 0; m < members_; ++m) launch(m, true);
    healthy_ = wait_answering(endpoints(), limit);
}

etcd_cluster::~etcd_cluster() {
    for (int m = 0; m < members_; ++m) kill(m);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string etcd_cluster::address(int member) const {
    return "127.0.0." + std::to_string(21 + member);
}

std::string etcd_cluster::endpoint(int member) const { return address(member) + ":2379"; }

std::vector<std::string> etcd_cluster::endpoint_list() const {
    std::vector<std::string> list;
    for (int m = 0; m < members_; ++m) list.push_back(endpoint(m));
    return list;
}

std::string etcd_cluster::endpoints() const {
    std::string all;
    for (const std::string& e : endpoint_list()) all += (all.empty() ? "" : ",") + e;
    return all;
}

void etcd_cluster::launch(int member, bool fresh) {
    std::string cluster;
    for (int m = 0; m < members_; ++m) {
        cluster += (m == 0 ? "" : ",") + std::string("m") + std::to_string(m) + "=http://" +
                   address(m) + ":2380";
    }
    const std::string client = "http://" + endpoint(member);
    const std::string peer = "http://" + address(member) + ":2380";
    std::vector<std::string> args = {
        etcd_path,
        "--name=m" + std::to_string(member),
        "--data-dir=" + dir_ + "/m" + std::to_string(member),
        "--listen-client-urls=" + client,
        "--advertise-client-urls=" + client,
        "--listen-peer-urls=" + peer,
        "--initial-advertise-peer-urls=" + peer,
        "--initial-cluster=" + cluster,
        "--initial-cluster-token=atoms-test",
        std::string("--initial-cluster-state=") + (fresh ? "new" : "existing"),
        "--logger=zap",
        "--log-level=warn"};
    const std::string log_path = dir_ + "/m" + std::to_string(member) + ".log";
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int null = ::open("/dev/null", O_RDONLY);
        if (log < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(log, 1) < 0 ||
            ::dup2(log, 2) < 0) {
            ::_exit(120);
        }
        std::vector<char*> pointers;
        for (auto& a : args) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        ::execv(etcd_path, pointers.data());
        ::_exit(122);
    }
    pids_[static_cast<std::size_t>(member)] = pid;
}

bool etcd_cluster::wait_answering(const std::string& endpoints,
                                  std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    constexpr int most_tries = 300;
    for (int i = 0; i < most_tries && std::chrono::steady_clock::now() < deadline; ++i) {
        const command_result r = run_command({etcdctl_path, "--endpoints=" + endpoints,
                                              "--command-timeout=2s", "endpoint", "health"},
                                             {}, 10s);
        if (r.status == 0) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

void etcd_cluster::kill(int member) {
    pid_t& pid = pids_[static_cast<std::size_t>(member)];
    if (pid < 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

bool etcd_cluster::restart(int member, std::chrono::milliseconds limit) {
    kill(member);
    launch(member, false);
    return wait_answering(endpoint(member), limit);
}

command_result etcd_cluster::etcdctl(const std::vector<std::string>& args) const {
    std::string running;
    for (int m = 0; m < members_; ++m) {
        if (pids_[static_cast<std::size_t>(m)] >= 0) {
            running += (running.empty() ? "" : ",") + endpoint(m);
        }
    }
    std::vector<std::string> argv = {etcdctl_path, "--endpoints=" + running,
                                     "--command-timeout=5s"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, {}, 20s);
}

std::string etcd_cluster::value_of(const std::string& key) const {
    std::string out = etcdctl({"get", key, "--print-value-only"}).out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

long long etcd_cluster::revision() const {
    // "etcdctl get KEY -w json" prints the header's revision.
    const std::string out = etcdctl({"get", "/", "-w", "json"}).out;
    const auto at = out.find("\"revision\":");
    if (at == std::string::npos) return -1;
    return std::atoll(out.c_str() + at + 11);
}

std::string etcd_cluster::log(int member) const {
    return read_file(dir_ + "/m" + std::to_string(member) + ".log");
}
