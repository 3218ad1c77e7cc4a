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

// Fixed install paths. launch and the helpers run these binaries directly, with no search of PATH.
constexpr const char* etcd_path = "/usr/bin/etcd";
constexpr const char* etcdctl_path = "/usr/bin/etcdctl";
constexpr const char* openssl_path = "/usr/bin/openssl";

// A key and a certificate signing request for it, or a self-signed CA
// certificate: EC P-256, quick to make.
bool new_key(const std::string& base, const std::string& subject, bool ca) {
    // The key is written unencrypted (-nodes) to base.key. With ca set, the same call also
    // self-signs and writes base.pem; otherwise it leaves a request in base.csr for sign() to use.
    std::vector<std::string> args = {
        openssl_path, "req",     "-newkey",     "ec",    "-pkeyopt",      "ec_paramgen_curve:P-256",
        "-nodes",     "-keyout", base + ".key", "-subj", "/CN=" + subject};
    if (ca) {
        args.insert(args.end(),
                    {"-x509", "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE",
                     "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", base + ".pem"});
    } else {
        args.insert(args.end(), {"-out", base + ".csr"});
    }
    // An openssl failure, or a run longer than 20 seconds, counts as false, and make_certificates
    // then gives up.
    return run_command(args, {}, 20s).status == 0;
}

// base.pem: base.csr signed by the CA at ca (.pem and .key), with the
// extensions in the file extensions.
bool sign(const std::string& base, const std::string& ca, const std::string& extensions) {
    // -CAcreateserial writes a serial file beside the CA on first use, so the same CA can sign
    // several certificates in a row.
    return run_command({openssl_path, "x509", "-req", "-in", base + ".csr", "-CA", ca + ".pem",
                        "-CAkey", ca + ".key", "-CAcreateserial", "-days", "2", "-extfile",
                        extensions, "-out", base + ".pem"},
                       {}, 20s)
               .status == 0;
}

}  // namespace

// Every member starts with pid -1 (not running) and not frozen. healthy_ becomes true only when
// the final wait succeeds.
etcd_cluster::etcd_cluster(int members, etcd_transport transport, std::chrono::milliseconds limit)
    : members_(members),
      transport_(transport),
      pids_(static_cast<std::size_t>(members), -1),
      frozen_(static_cast<std::size_t>(members), false) {
    std::string pattern = "/tmp/etcd_cluster_XXXXXX";
    // mkdtemp replaces the six X's in pattern's own buffer, so pattern holds the real directory
    // name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    // When a certificate cannot be made, no member is launched and healthy_ stays false; that is
    // how the caller learns of it.
    if (transport_ == etcd_transport::tls && !make_certificates()) return;
    // All members are launched before any waiting, and the wait then covers the whole endpoint
    // list at once.
    for (int m = 0; m < members_; ++m) launch(m, true);
    healthy_ = wait_answering(endpoints(), limit);
}

etcd_cluster::~etcd_cluster() {
    // kill() skips members already killed, and it reaps each running one before the directory
    // holding its data is removed.
    for (int m = 0; m < members_; ++m) kill(m);
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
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

// The cluster's CA, a server certificate for every member's address (and
// localhost), a client certificate; and a stranger CA with a client
// certificate of its own.
bool etcd_cluster::make_certificates() {
    const std::string server_extensions = dir_ + "/server.ext";
    const std::string client_extensions = dir_ + "/client.ext";
    std::string names = "DNS:localhost";
    for (int m = 0; m < members_; ++m) names += ",IP:" + address(m);
    // etcd 3.4 dials its own gRPC gateway with the server certificate, so
    // it serves as a client certificate too.
    write_file(server_extensions,
               "subjectAltName=" + names + "\nextendedKeyUsage=serverAuth,clientAuth\n");
    write_file(client_extensions, "extendedKeyUsage=clientAuth\n");
    const std::string ca = dir_ + "/ca";
    const std::string stranger_ca = dir_ + "/stranger-ca";
    const std::string server = dir_ + "/server";
    const std::string client = dir_ + "/client";
    const std::string stranger = dir_ + "/stranger";
    // The || chain stops at the first failed step and leaves trusted_ and stranger_ empty. The
    // stranger's client certificate is signed by its own CA, and that CA is never given to a
    // member as --trusted-ca-file.
    if (!new_key(ca, "atoms test CA", true) || !new_key(stranger_ca, "a stranger's CA", true) ||
        !new_key(server, "etcd", false) || !sign(server, ca, server_extensions) ||
        !new_key(client, "node", false) || !sign(client, ca, client_extensions) ||
        !new_key(stranger, "node", false) || !sign(stranger, stranger_ca, client_extensions)) {
        return false;
    }
    // Each set is a CA to trust plus a certificate and key for the client side.
    trusted_ = {ca + ".pem", client + ".pem", client + ".key"};
    stranger_ = {stranger_ca + ".pem", stranger + ".pem", stranger + ".key"};
    return true;
}

std::vector<std::string> etcd_cluster::etcdctl_security() const {
    // Plain mode adds no flags, so callers can always splice this list into an etcdctl command.
    if (transport_ == etcd_transport::plain) return {};
    return {"--cacert=" + trusted_.ca_cert, "--cert=" + trusted_.cert, "--key=" + trusted_.key};
}

void etcd_cluster::launch(int member, bool fresh) {
    std::string cluster;
    for (int m = 0; m < members_; ++m) {
        cluster += (m == 0 ? "" : ",") + std::string("m") + std::to_string(m) + "=http://" +
                   address(m) + ":2380";
    }
    const bool tls = transport_ == etcd_transport::tls;
    const std::string client = (tls ? "https://" : "http://") + endpoint(member);
    // Peer traffic stays plain HTTP even in TLS mode; only the client URL switches to https.
    const std::string peer = "http://" + address(member) + ":2380";
    // fresh picks --initial-cluster-state: "new" for the first start, "existing" when restart
    // brings a member back on its kept data directory.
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
    if (tls) {
        args.insert(args.end(),
                    {"--cert-file=" + dir_ + "/server.pem", "--key-file=" + dir_ + "/server.key",
                     "--trusted-ca-file=" + trusted_.ca_cert, "--client-cert-auth"});
    }
    // The log opens with O_APPEND, so a restarted member adds to the same file and log() shows
    // every run.
    const std::string log_path = dir_ + "/m" + std::to_string(member) + ".log";
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // In the child, stdin comes from /dev/null and both stdout and stderr go to the log. Exit code
    // 120 means this redirection failed, and 122 means execv itself returned.
    if (pid == 0) {
        const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const int null = ::open("/dev/null", O_RDONLY);
        if (log < 0 || null < 0 || ::dup2(null, 0) < 0 || ::dup2(log, 1) < 0 ||
            ::dup2(log, 2) < 0) {
            ::_exit(120);
        }
        // execv wants a null-terminated array of mutable char pointers. args is non-const, so
        // data() supplies them.
        std::vector<char*> pointers;
        for (auto& a : args) pointers.push_back(a.data());
        pointers.push_back(nullptr);
        ::execv(etcd_path, pointers.data());
        ::_exit(122);
    }
    // The parent does not wait here; the constructor and restart check readiness afterwards with
    // wait_answering.
    pids_[static_cast<std::size_t>(member)] = pid;
}

bool etcd_cluster::wait_answering(const std::string& endpoints,
                                  std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The loop ends at the deadline or after 300 tries, whichever comes first. The deadline is
    // checked only between tries, and one try can take up to 10 s plus a 100 ms sleep, so a wait
    // can overrun it by one try.
    constexpr int most_tries = 300;
    for (int i = 0; i < most_tries && std::chrono::steady_clock::now() < deadline; ++i) {
        std::vector<std::string> argv = {etcdctl_path, "--endpoints=" + endpoints,
                                         "--command-timeout=2s"};
        const std::vector<std::string> security = etcdctl_security();
        argv.insert(argv.end(), security.begin(), security.end());
        argv.insert(argv.end(), {"endpoint", "health"});
        // Exit status 0 from "endpoint health" ends the wait with true. Any other status,
        // including a timeout, means trying again after 100 ms.
        const command_result r = run_command(argv, {}, 10s);
        if (r.status == 0) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

void etcd_cluster::kill(int member) {
    pid_t& pid = pids_[static_cast<std::size_t>(member)];
    if (pid < 0) return;
    // SIGKILL ends even a stopped process, so the frozen mark is cleared here. waitpid then reaps
    // the child, and pid -1 makes freeze, thaw, kill, etcdctl and leader skip this member.
    frozen_[static_cast<std::size_t>(member)] = false;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

void etcd_cluster::freeze(int member) {
    const pid_t pid = pids_[static_cast<std::size_t>(member)];
    if (pid < 0) return;
    // A failed signal throws rather than leave frozen_ out of step with the process.
    if (::kill(pid, SIGSTOP) != 0) throw std::runtime_error("kill SIGSTOP failed");
    frozen_[static_cast<std::size_t>(member)] = true;
}

void etcd_cluster::thaw(int member) {
    const pid_t pid = pids_[static_cast<std::size_t>(member)];
    if (pid < 0) return;
    if (::kill(pid, SIGCONT) != 0) throw std::runtime_error("kill SIGCONT failed");
    frozen_[static_cast<std::size_t>(member)] = false;
}

bool etcd_cluster::restart(int member, std::chrono::milliseconds limit) {
    kill(member);
    // With fresh false, launch rejoins the existing cluster on the member's old data directory.
    // Only this member's endpoint is waited on.
    launch(member, false);
    return wait_answering(endpoint(member), limit);
}

command_result etcd_cluster::etcdctl(const std::vector<std::string>& args) const {
    std::string running;
    // Only members that are launched and not frozen are asked. A frozen member accepts connections
    // but never answers, and would hold etcdctl until its timeout.
    for (int m = 0; m < members_; ++m) {
        const auto at = static_cast<std::size_t>(m);
        if (pids_[at] >= 0 && !frozen_[at]) {
            running += (running.empty() ? "" : ",") + endpoint(m);
        }
    }
    // A 5 s command timeout inside a 20 s limit on the whole run.
    std::vector<std::string> argv = {etcdctl_path, "--endpoints=" + running,
                                     "--command-timeout=5s"};
    const std::vector<std::string> security = etcdctl_security();
    argv.insert(argv.end(), security.begin(), security.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, {}, 20s);
}

std::string etcd_cluster::value_of(const std::string& key) const {
    std::string out = etcdctl({"get", key, "--print-value-only"}).out;
    // Only one trailing newline is removed, so a value that itself ends in a newline keeps it.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

long long etcd_cluster::revision() const {
    // "etcdctl get KEY -w json" prints the header's revision.
    const std::string out = etcdctl({"get", "/", "-w", "json"}).out;
    // Takes the first "revision": in the output. Empty or failed output has none and gives -1.
    const auto at = out.find("\"revision\":");
    if (at == std::string::npos) return -1;
    // 11 is the length of "\"revision\":", so parsing starts just after the colon. atoll skips
    // leading spaces and stops at the first non-digit.
    return std::atoll(out.c_str() + at + 11);
}

int etcd_cluster::leader() const {
    // "etcdctl endpoint status -w json" prints each member's own id and its
    // leader's id; the leader is the member whose two are the same.
    const auto number_after = [](const std::string& text, const std::string& name) {
        // Returns 0 when the name is missing. The offset name.size() + 3 skips the two quotes and
        // the colon around the name.
        const auto at = text.find("\"" + name + "\":");
        return at == std::string::npos
                   ? 0ull
                   : std::strtoull(text.c_str() + at + name.size() + 3, nullptr, 10);
    };
    for (int m = 0; m < members_; ++m) {
        const auto at = static_cast<std::size_t>(m);
        // Each member is asked alone, on its own endpoint, so member_id and leader in the output
        // are that member's own view.
        if (pids_[at] < 0 || frozen_[at]) continue;
        std::vector<std::string> argv = {etcdctl_path, "--endpoints=" + endpoint(m),
                                         "--command-timeout=5s"};
        const std::vector<std::string> security = etcdctl_security();
        argv.insert(argv.end(), security.begin(), security.end());
        argv.insert(argv.end(), {"endpoint", "status", "-w", "json"});
        const std::string out = run_command(argv, {}, 20s).out;
        const unsigned long long id = number_after(out, "member_id");
        // An id of 0 means the field was missing or the call failed, so it never counts. The first
        // member naming itself as leader is returned.
        if (id != 0 && id == number_after(out, "leader")) return m;
    }
    return -1;
}

std::string etcd_cluster::log(int member) const {
    // Reads whatever the member has written so far, across all of its runs.
    return read_file(dir_ + "/m" + std::to_string(member) + ".log");
}
