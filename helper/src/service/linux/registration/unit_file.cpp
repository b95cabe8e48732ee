#include "service/linux/registration/unit_file.hpp"

#include "base/utf8.hpp"
#include "service/hub/owner.hpp"

namespace vantrel {

// Works byte by byte on the repaired text: /opt/a"b%c becomes "/opt/a\"b%%c", outer quotes
// included.
std::string quoted_unit_argument(std::string_view path) {
    const std::string text = lossy_utf8(path);
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '%': out += "%%"; break;
        default: out += c;
        }
    }
    out += '"';
    return out;
}

std::string unit_contents(std::string_view executable, std::uint32_t uid, std::uint32_t gid) {
    const std::string uid_text = std::to_string(uid);
    const std::string gid_text = std::to_string(gid);
    std::string out;
    out += "[Unit]\n";
    out += "Description=Vantrel Helper starts the Vantrel Core with the privileges TUN mode needs.\n";
    out += "After=nftables.service iptables.service\n";
    out += "StartLimitIntervalSec=60\n";
    out += "StartLimitBurst=5\n";
    out += "\n";
    out += "[Service]\n";
    out += "Type=simple\n";
    out += "ExecStart=" + quoted_unit_argument(executable) + "\n";
    out += "Group=" + gid_text + "\n";
    out += "Environment=" + std::string(OWNER_UID_VARIABLE) + "=" + uid_text + "\n";
    out += "Environment=" + std::string(OWNER_GID_VARIABLE) + "=" + gid_text + "\n";
    out += "RuntimeDirectory=vantrel\n";
    out += "RuntimeDirectoryMode=0755\n";
    out += "Restart=on-failure\n";
    out += "RestartSec=5\n";
    // The service manages its own part of the cgroup tree, so that each Core gets a cgroup of
    // its own and ends with everything it started, at once.
    out += "Delegate=yes\n";
    out += "\n";
    out += "[Install]\n";
    out += "WantedBy=multi-user.target\n";
    return out;
}

} // namespace vantrel
