// SPDX-License-Identifier: Apache-2.0
// The fleet over TLS: etcd members that serve clients over TLS only and ask
// for a client certificate, made for the test with openssl. A node with the
// cluster's CA and a client certificate it signed reads and makes pairs as
// over plain text, and so does atom_journal to-etcd; a node that cannot
// complete the handshake does not start, and a TLS file that cannot be used
// is refused before anything is asked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/etcd_cluster.h"
#include "tests/support/file_bytes.h"
#include "tests/support/fleet_nodes.h"
#include "tests/support/journal_files.h"

namespace {

std::vector<std::string> tls_options(const std::string& ca, const std::string& cert = {},
                                     const std::string& key = {}) {
    std::vector<std::string> options = {"-etcd_timeout", "1", "-etcd_cacert", ca};
    if (!cert.empty()) options.insert(options.end(), {"-etcd_cert", cert, "-etcd_key", key});
    return options;
}

TEST(fleet_tls, nodes_and_the_journal_tool_use_the_cluster_s_files_and_only_those) {
    etcd_cluster cluster(3, etcd_transport::tls);
    ASSERT_TRUE(cluster.healthy()) << cluster.log(0);
    const etcd_client_files& ok = cluster.client_files();
    const etcd_client_files& stranger = cluster.stranger_files();
    const std::string journal = cluster.directory() + "/moved.journal";
    write_file(journal, journal_of({{1, "one"}, {2, "two"}, {3, "three"}}));

    // A journal moved in with the cluster's files; with a CA that did not
    // sign the members' certificates nothing is moved.
    const auto move = [&](const etcd_client_files& files) {
        return run_command(
            {ATOM_JOURNAL_PATH, "to-etcd", "--timeout", "1", "--cacert", files.ca_cert, "--cert",
             files.cert, "--key", files.key, cluster.endpoints(), journal},
            {}, 20s);
    };
    const command_result refused = move({stranger.ca_cert, ok.cert, ok.key});
    EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
    EXPECT_NE(refused.err.find("3 pairs not decided"), std::string::npos) << refused.err;
    EXPECT_EQ(cluster.value_of("atoms/s/one"), "");
    // A certificate with no key, or with no CA, is refused as the server
    // refuses it.
    for (const auto& [files, message] : {std::pair{etcd_client_files{ok.ca_cert, ok.cert, {}},
                                                   "\"--cert\" and \"--key\" go together"},
                                         std::pair{etcd_client_files{{}, ok.cert, ok.key},
                                                   "\"--cert\" needs \"--cacert FILE\""}}) {
        std::vector<std::string> args = {ATOM_JOURNAL_PATH, "to-etcd"};
        if (!files.ca_cert.empty()) args.insert(args.end(), {"--cacert", files.ca_cert});
        if (!files.cert.empty()) args.insert(args.end(), {"--cert", files.cert});
        if (!files.key.empty()) args.insert(args.end(), {"--key", files.key});
        args.insert(args.end(), {cluster.endpoints(), journal});
        const command_result r = run_command(args);
        EXPECT_EQ(r.status, 2) << message;
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    }
    const command_result moved = move(ok);
    EXPECT_EQ(moved.status, 0) << moved.out << moved.err;
    EXPECT_NE(moved.out.find("3 pairs in etcd"), std::string::npos) << moved.out;
    EXPECT_EQ(cluster.value_of("atoms/v/3"), "three");

    // Two nodes with the cluster's files: one reads the moved pairs at
    // start-up and makes a pair, the other answers it.
    auto first = start_node(0, cluster.endpoints(), tls_options(ok.ca_cert, ok.cert, ok.key));
    auto second = start_node(1, cluster.endpoints(), tls_options(ok.ca_cert, ok.cert, ok.key));
    ASSERT_TRUE(serving(node_addresses[0])) << first->err();
    ASSERT_TRUE(serving(node_addresses[1])) << second->err();
    EXPECT_TRUE(first->wait_for_out("3 associations loaded")) << first->out();
    EXPECT_EQ(ask_udp(node_addresses[0], "Stwo"), "N2");
    EXPECT_EQ(ask_udp(node_addresses[0], "A40 forty", 3s), std::nullopt);
    EXPECT_EQ(ask_udp(node_addresses[0], "Sforty", 3s), "N40") << first->err();
    EXPECT_EQ(ask_udp(node_addresses[1], "N40", 3s), "Sforty") << second->err();
    EXPECT_EQ(ask_udp(node_addresses[1], "A41 forty", 3s), "E40 forty") << second->err();
    EXPECT_EQ(cluster.value_of("atoms/s/forty"), "40");

    // A node whose handshake fails asks until -etcd_timeout, then ends the
    // start naming the endpoints; a TLS file it cannot use ends it at once,
    // naming the file.
    const std::string missing = cluster.directory() + "/missing.pem";
    const std::string empty = cluster.directory() + "/empty.pem";
    write_file(empty, "");
    const std::string a_directory = cluster.directory();
    // Opened as a file is, a named pipe would wait for a writer for ever.
    const std::string a_pipe = cluster.directory() + "/pipe.pem";
    ASSERT_EQ(::mkfifo(a_pipe.c_str(), 0600), 0);
    const std::string cannot_read =
        "etcd " + cluster.endpoints() + ": the table could not be read within 1 seconds";
    const std::string over_tls = "etcd " + cluster.endpoints() + ": over TLS, trusting the CA in ";
    struct refusal {
        const char* what;
        std::vector<std::string> options;
        std::string message;
        std::string files;  // named after the message
    };
    const refusal cases[] = {
        {"a CA that did not sign the members' certificates",
         tls_options(stranger.ca_cert, ok.cert, ok.key), cannot_read,
         over_tls + stranger.ca_cert + ", with the client certificate " + ok.cert},
        {"no client certificate", tls_options(ok.ca_cert), cannot_read,
         over_tls + ok.ca_cert + ": a handshake refused"},
        {"a client certificate the cluster's CA did not sign",
         tls_options(ok.ca_cert, stranger.cert, stranger.key), cannot_read,
         over_tls + ok.ca_cert + ", with the client certificate " + stranger.cert},
        {"a missing CA",
         tls_options(missing, ok.cert, ok.key),
         "etcd " + cluster.endpoints() + ": " + missing + ": No such file or directory",
         {}},
        {"a directory for the certificate",
         tls_options(ok.ca_cert, a_directory, ok.key),
         a_directory + ": not a regular file",
         {}},
        {"a named pipe for the key",
         tls_options(ok.ca_cert, ok.cert, a_pipe),
         a_pipe + ": not a regular file",
         {}},
        {"an empty key",
         tls_options(ok.ca_cert, ok.cert, empty),
         empty + ": holds no PEM block",
         {}},
    };
    for (const refusal& c : cases) {
        const auto began = std::chrono::steady_clock::now();
        auto node = start_node(2, cluster.endpoints(), c.options);
        EXPECT_EQ(node->wait_exit(15s), 1) << c.what;
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_NE(node->err().find(c.message), std::string::npos) << c.what << "\n" << node->err();
        EXPECT_NE(node->err().find(c.files), std::string::npos) << c.what << "\n" << node->err();
        // -etcd_timeout is one second; a start never waits much longer.
        EXPECT_LT(took, 6s) << c.what;
        EXPECT_EQ(ask_udp(node_addresses[2], "P"), std::nullopt) << c.what;
    }
}

}  // namespace
