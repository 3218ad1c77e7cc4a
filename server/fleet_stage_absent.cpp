// SPDX-License-Identifier: Apache-2.0
// atom_server built without the fleet mode (no gRPC++ or etcd's .proto files
// at the configure): -etcd is refused at start-up, and the stage has nothing
// to do.
#include "server/fleet_stage.h"
#include "server/messages.h"

const bool fleet_mode_built = false;

struct fleet_node::link_side {};

fleet_node::fleet_node(std::unique_ptr<link_side> link) : link_(std::move(link)) {}

fleet_node::~fleet_node() = default;

int fleet_node::wake_fd() const { return -1; }

std::unique_ptr<fleet_node> fleet_node::start(const fleet_start_options&, atom_table&) {
    write_err(
        "\"-etcd\": this atom_server was built without the fleet mode (gRPC++ and etcd's .proto "
        "files were missing at the configure)\n");
    return nullptr;
}

void fleet_stage(server_state&, const fd_set&) {}

void fleet_ask_stage(server_state&) {}
