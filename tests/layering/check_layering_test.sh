#!/bin/sh
# The layering check on a small tree of its own: the tree as it should be passes, and each wrong
# include or link, one at a time, fails the check with a line that names it.
# Usage: check_layering_test.sh <check-layering.sh>
set -eu

check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# Every layer with one source that includes what it may, and a link graph with one allowed link
# per layer, and a test that links everything (tests are not checked).
make_tree() {
    tree=$1
    mkdir -p "$tree/base" "$tree/protocol" "$tree/client" "$tree/helper/src/service/hub" \
        "$tree/helper/src/service/linux" "$tree/desktop-runner/interface" "$tree/desktop-runner/flutter" \
        "$tree/helperctl" "$tree/core" "$tree/tests/client"
    printf '#include <unistd.h>\n' >"$tree/base/result.hpp"
    printf '#include "base/result.hpp"\n' >"$tree/protocol/protocol.hpp"
    printf '#include "protocol/protocol.hpp"\n#include "base/result.hpp"\n' >"$tree/client/status.cpp"
    printf '#include "protocol/protocol.hpp"\n#include "base/result.hpp"\n' >"$tree/helper/src/service/hub/logs.cpp"
    printf '#include "service/hub/logs.hpp"\n#include <linux/close_range.h>\n' >"$tree/helper/src/service/linux/runtime.cpp"
    printf '#include "client/status.hpp"\n#include "controller.hpp"\n' >"$tree/desktop-runner/interface/controller.cpp"
    printf '#include "flutter_linux/flutter_linux.h"\n' >"$tree/desktop-runner/flutter/fl_view.cc"
    printf '#include "client/status.hpp"\n' >"$tree/helperctl/commands.cpp"
    printf '#include "protocol/control_protocol.hpp"\n' >"$tree/core/main.cpp"
    printf '#include "service/hub/logs.hpp"\n#include "client/status.hpp"\n' >"$tree/tests/client/status_test.cpp"
    cat >"$tree/links.txt" <<'EOF'
vantrel_protocol protocol vantrel_base base
vantrel_client client vantrel_protocol protocol
helper_lib helper vantrel_protocol protocol
helper helper vantrel_core_digest_1 cmake
vantrel_interface desktop-runner/interface vantrel_client client
vantrel_interface desktop-runner/interface flutter_linux_gtk desktop-runner
desktop-runner desktop-runner vantrel_interface desktop-runner/interface
helperctl_core helperctl vantrel_client client
vantrel_core_standin core vantrel_control_protocol protocol
client_test tests/client helper_lib helper
client_test tests/client vantrel_client client
EOF
}

# expect <case> <what the check must print, or "" for a pass> <change to the tree, run in it>
expect() {
    name=$1
    wanted=$2
    tree="$work/$name"
    make_tree "$tree"
    (cd "$tree" && sh -c "$3")
    status=0
    sh "$check" "$tree" "$tree/links.txt" >"$tree.out" 2>&1 || status=$?
    if [ -z "$wanted" ]; then
        if [ "$status" -ne 0 ]; then
            echo "FAIL $name: the check failed on a tree without wrong arrows:" && cat "$tree.out"
            failures=$((failures + 1))
        fi
    elif [ "$status" -eq 0 ] || ! grep -qF -- "$wanted" "$tree.out"; then
        echo "FAIL $name: expected a failure saying \"$wanted\", got status $status:" && cat "$tree.out"
        failures=$((failures + 1))
    fi
}

expect clean                      ""                                          "true"
expect client_includes_service    "client must not include helper: client/status.cpp:3: service/hub/logs.hpp" \
                                                                              "echo '#include \"service/hub/logs.hpp\"' >>client/status.cpp"
expect helper_includes_client     "helper must not include client"            "echo '#include \"client/status.hpp\"' >>helper/src/service/hub/logs.cpp"
expect base_includes_protocol     "base must not include protocol"            "echo '#include <protocol/protocol.hpp>' >>base/result.hpp"
expect protocol_includes_client   "protocol must not include client"          "echo '#include \"client/status.hpp\"' >>protocol/protocol.hpp"
expect core_includes_base         "core must not include base"                "echo '#include \"base/result.hpp\"' >>core/main.cpp"
expect runner_includes_client     "runner must not include client"            "echo '#include \"client/status.hpp\"' >>desktop-runner/flutter/fl_view.cc"
expect hub_includes_linux         "hub must not include linux"                "echo '#include \"service/linux/runtime.hpp\"' >>helper/src/service/hub/logs.cpp"
expect client_links_helper        "client must not link helper: vantrel_client (client) links helper_lib (helper)" \
                                                                              "echo 'vantrel_client client helper_lib helper' >>links.txt"
expect helper_links_client        "helper must not link client"               "echo 'helper_lib helper vantrel_client client' >>links.txt"
expect base_links_protocol        "base must not link protocol"               "echo 'vantrel_base base vantrel_protocol protocol' >>links.txt"
expect interface_links_helper     "interface must not link helper"            "echo 'interface_controller desktop-runner/interface helper_lib helper' >>links.txt"
expect helperctl_links_helper     "helperctl must not link helper"            "echo 'helperctl_core helperctl helper_lib helper' >>links.txt"
expect no_link_graph              "no link graph"                             "rm links.txt"
expect empty_link_graph           "is empty"                                  ": >links.txt"
expect layer_without_sources      "no sources in"                             "rm client/status.cpp"

if [ "$failures" -ne 0 ]; then
    echo "$failures case(s) failed"
    exit 1
fi
echo "the layering check passes the clean tree and fails each wrong include and link"
