#include <gtest/gtest.h>

#include "client/diagnosis.hpp"
#include "client/root_command.hpp"

// Which command gains root on a machine: the one decision every hint and `setup` rely on.
namespace vantrel::client {
namespace {

const std::string HELPER = "/usr/lib/vantrel/helper install";
const std::string PKEXEC = "/usr/bin/pkexec";
const std::string SUDO = "/usr/bin/sudo";
const std::string SYSTEMCTL = "systemctl restart vantrel-helper";

TEST(RootCommand, NamesTheToolsThisMachineHas) {
    struct Case {
        const char* name;
        RootTools tools;
        std::vector<std::string> helper;
        std::vector<std::string> other;
    };
    const Case cases[] = {
        {"pkexec with the action, and sudo",
         {PKEXEC, true, SUDO},
         {"pkexec " + HELPER, "sudo " + HELPER},
         {"pkexec " + SYSTEMCTL, "sudo " + SYSTEMCTL}},
        {"pkexec with the action only", {PKEXEC, true, std::nullopt}, {"pkexec " + HELPER}, {"pkexec " + SYSTEMCTL}},
        {"sudo only", {std::nullopt, false, SUDO}, {"sudo " + HELPER}, {"sudo " + SYSTEMCTL}},
        // pkexec without the helper's action would ask for an administrator, not the user.
        {"pkexec without the action, and sudo",
         {PKEXEC, false, SUDO},
         {"sudo " + HELPER},
         {"pkexec " + SYSTEMCTL, "sudo " + SYSTEMCTL}},
        // Without sudo, pkexec still runs the helper, for an administrator's password.
        {"pkexec without the action only",
         {PKEXEC, false, std::nullopt},
         {"pkexec " + HELPER},
         {"pkexec " + SYSTEMCTL}},
        // An action file left by a removed polkit does not make pkexec appear.
        {"the action without pkexec", {std::nullopt, true, std::nullopt}, {}, {}},
        {"neither", {}, {}, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(root_commands(c.tools, RootFor::Helper, HELPER), c.helper) << c.name;
        EXPECT_EQ(root_commands(c.tools, RootFor::Other, SYSTEMCTL), c.other) << c.name;
    }
}

TEST(RootCommand, StepsOfferEveryWayAndSayWhatToDoWithoutAny) {
    EXPECT_EQ(root_steps({PKEXEC, true, SUDO}, RootFor::Helper, "Register it", HELPER),
              (std::vector<Step>{{"Register it", "pkexec " + HELPER}, {"Or with sudo", "sudo " + HELPER}}));
    EXPECT_EQ(root_steps({std::nullopt, false, SUDO}, RootFor::Helper, "Register it", HELPER),
              (std::vector<Step>{{"Register it", "sudo " + HELPER}}));
    EXPECT_EQ(root_steps({}, RootFor::Other, "Restart it", SYSTEMCTL),
              (std::vector<Step>{
                  {"Restart it, as root (neither pkexec nor sudo is installed; use a root shell)", SYSTEMCTL}}));
    // The invocation `setup` runs is argument words, never a line for a shell, and runs the tool
    // found rather than whatever a later search would find by its name.
    EXPECT_EQ(root_invocations({std::nullopt, false, SUDO}, RootFor::Helper, {"/opt/a b/helper", "install"}),
              (std::vector<std::vector<std::string>>{{SUDO, "/opt/a b/helper", "install"}}));
}

// Every root command the diagnosis names follows the machine's tools: on a sudo-only machine no
// hint names pkexec.
TEST(RootCommand, TheDiagnosisNamesOnlyToolsThatExist) {
    Context context;
    context.uid = 4242;
    context.root_tools = {std::nullopt, false, SUDO};
    Surroundings stopped;
    stopped.registration.state = Registration::State::Present;
    stopped.registration.owner_uid = 4242;
    stopped.service = "failed";
    Surroundings other = stopped;
    other.registration.owner_uid = 1;
    other.service = "active";
    other.socket_present = true;
    const std::vector<Advice> all = {surroundings_advice(context, Surroundings{}),
                                     surroundings_advice(context, stopped), surroundings_advice(context, other)};
    for (const Advice& advice : all) {
        for (const std::string& line : step_lines(advice)) {
            EXPECT_EQ(line.find("pkexec "), std::string::npos) << line;
        }
    }
    EXPECT_EQ(step_lines(all[0]).back(), "Or register it directly: sudo " + HELPER);
    EXPECT_EQ(step_lines(all[1]).back(), "Start it: sudo systemctl start vantrel-helper");
    EXPECT_EQ(step_lines(all[2]).front(),
              "daemon, or any administrator, can remove the registration: sudo /usr/lib/vantrel/helper uninstall");
}

} // namespace
} // namespace vantrel::client
