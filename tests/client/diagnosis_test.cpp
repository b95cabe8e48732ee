/*
 * Checks how facts about the helper become advice, with the facts built in memory, so no helper,
 * socket or systemd is needed. The tests follow the path of a diagnosis: what is found on the
 * machine, what happened on the connection, which of the two to report, how the reply to a ping is
 * judged, and finally the one problem and state shown to the user. Nearly all cases sit in tables
 * that a loop walks through with non-fatal checks, so one failing case does not hide the next.
 * Many texts are compared whole, so a change of wording has to be made here as well.
 */
#include <gtest/gtest.h>

#include "client/diagnosis.hpp"
#include "client/package_facts.hpp"
#include "client/status.hpp"

// The diagnosis as pure functions: what is found (unit file, systemd, socket, the exchange and
// the ping's reply) and what the user is told (the problem, its cause and the next steps).
namespace vantrel::client {
namespace {

// The expected texts show this user and 4243 as a bare UID and UID 1 as daemon. They hold only on
// a machine where the first two have no account name and the third has that one.
constexpr std::uint32_t ME = 4242;
// Differs from the /opt path that registered_for puts in the unit. The cases can thus tell the
// packaged helper, used to register, from the executable the unit names, used to uninstall.
const std::string INSTALL = "pkexec /usr/lib/vantrel/helper install";
// Context_of sets no socket path, so the texts that contain this one also check the path a Context
// starts with.
const std::string SOCKET = "/run/vantrel/helper.sock";

// Sets only the user and the digest. The rest keeps its defaults, and the tests lean on them: the
// time-out text, for one, expects a limit of 30 seconds.
Context context_of(std::uint32_t uid = ME) {
    Context context;
    context.uid = uid;
    // As long as a SHA-256 in hexadecimal, and the same text the tests hand to judge_ping as the
    // digest that was asked about.
    context.core_sha256 = std::string(64, 'a');
    return context;
}

// The state is Present in each result; callers vary the rest. No owner means a unit that names no
// user, and no service means that systemd gave no answer, which is not the same as a service that
// is stopped.
Surroundings registered_for(std::optional<std::uint32_t> owner, std::optional<std::string> service, bool socket) {
    Surroundings surroundings;
    surroundings.registration.state = Registration::State::Present;
    surroundings.registration.owner_uid = owner;
    surroundings.registration.executable = "/opt/vantrel/helper";
    surroundings.service = std::move(service);
    // Filled in even when the service state is known. None of the expected texts contains it, so
    // it would show up if it leaked into the advice.
    surroundings.service_unknown = "systemctl: System has not been booted with systemd";
    surroundings.socket_present = socket;
    return surroundings;
}

// The starting point without any fault. A case that pairs it with a failed exchange shows what the
// exchange alone leads to.
Surroundings ready() { return registered_for(ME, "active", true); }

// Nothing derives the detail from the error number, so a case has to give both in agreement, as
// ECONNREFUSED with "Connection refused (os error 111)". The detail may stay empty where only the
// problem is compared.
ApiExchange outcome(ApiExchange::Outcome kind, int os_error = 0, std::string detail = "") {
    ApiExchange exchange;
    exchange.outcome = kind;
    exchange.os_error = os_error;
    exchange.detail = std::move(detail);
    return exchange;
}

// Any status but 200 is labelled as JSON, even if the body is not, as with "oops". Such cases
// check that a body which cannot be parsed is quoted as it stands. The default protocol, "6", is
// the one this program speaks; std::nullopt stands for a reply without the header.
ApiReply reply(unsigned status, std::string body, std::optional<std::string> protocol = "6") {
    return {status, status == 200 ? "text/plain; charset=utf-8" : "application/json", std::move(protocol),
            std::move(body)};
}

// An empty list of steps is a demand of its own: the advice must then offer no step at all.
struct Expected {
    Problem problem;
    std::string cause;
    std::vector<std::string> next;
};

void expect_advice(const Advice& advice, const Expected& expected, const std::string& name) {
    // Names are compared rather than enum values, so a failure prints a word. Making one side a
    // std::string compares the characters, whatever string type problem_name returns.
    EXPECT_EQ(problem_name(advice.problem), std::string(problem_name(expected.problem))) << name;
    EXPECT_EQ(advice.cause, expected.cause) << name;
    EXPECT_EQ(step_lines(advice), expected.next) << name;
}

// The order of the checks is what counts here: registration, owner, service, socket. The case
// "service failed" has no socket either, yet the service is blamed; a unit of another user is
// reported although its service is active and its socket is there.
TEST(Diagnosis, SurroundingsNameTheFirstCause) {
    // Left as constructed, which works because a new Surroundings counts as not registered. Other
    // tests rely on the same default when they write Surroundings{}.
    Surroundings absent;
    Surroundings unreadable;
    unreadable.registration.state = Registration::State::Unreadable;
    unreadable.registration.error = "Permission denied (os error 13)";
    const std::string see_why = "See why: systemctl status vantrel-helper";
    const std::string start = "Start it: pkexec systemctl start vantrel-helper";
    struct Case {
        const char* name;
        // If systemd gives no answer, the socket decides: without it the service "does not seem to
        // run", with it there is no problem. A service that is still "activating" passes as well
        // once its socket is there.
        Surroundings surroundings;
        Expected expected;
    };
    // One case a line.
    // clang-format off
    const Case cases[] = {
        {"not registered", absent,
         {Problem::NotRegistered,
          "the helper service is not registered (there is no /etc/systemd/system/vantrel-helper.service)",
          {"Register it for yourself, from your own desktop session: vantrel-helperctl setup",
           "Or register it directly: " + INSTALL}}},
        {"unreadable registration", unreadable,
         {Problem::RegistrationUnreadable,
          "cannot read /etc/systemd/system/vantrel-helper.service: Permission denied (os error 13)",
          {"See what systemd makes of it: systemctl status vantrel-helper"}}},
        {"registered for a named user", registered_for(1, "active", true),
         {Problem::RegisteredForOther,
          "the helper service is registered for another user, daemon (UID 1), and serves only that user, not you "
          "(UID 4242)",
          {"daemon, or any administrator, can remove the registration: pkexec /opt/vantrel/helper uninstall",
           "Then register it for yourself: vantrel-helperctl setup"}}},
        {"registered for a user without a name", registered_for(4243, "active", true),
         {Problem::RegisteredForOther,
          "the helper service is registered for another user, UID 4243, and serves only that user, not you "
          "(UID 4242)",
          {"UID 4243, or any administrator, can remove the registration: pkexec /opt/vantrel/helper uninstall",
           "Then register it for yourself: vantrel-helperctl setup"}}},
        {"unit names nobody", registered_for(std::nullopt, "active", true),
         {Problem::RegisteredForOther,
          "the helper service is registered for another user, nobody it names, and serves only that user, not you "
          "(UID 4242)",
          {"Its user, or any administrator, can remove the registration: pkexec /opt/vantrel/helper uninstall",
           "Then register it for yourself: vantrel-helperctl setup"}}},
        {"service failed", registered_for(ME, "failed", false),
         {Problem::ServiceNotRunning,
          "the helper service is registered for you but is not running (systemd says: failed)", {see_why, start}}},
        {"service inactive, socket left", registered_for(ME, "inactive", true),
         {Problem::ServiceNotRunning,
          "the helper service is registered for you but is not running (systemd says: inactive)", {see_why, start}}},
        {"systemd unknown, no socket", registered_for(ME, std::nullopt, false),
         {Problem::ServiceNotRunning,
          "the helper service is registered for you but does not seem to run: there is no socket at " + SOCKET,
          {see_why, start}}},
        {"socket missing", registered_for(ME, "active", false),
         {Problem::SocketMissing, "the helper service is active but its socket " + SOCKET + " is missing",
          {see_why, "Restart it: pkexec systemctl restart vantrel-helper"}}},
        {"starting, socket there", registered_for(ME, "activating", true), {Problem::None, "", {}}},
        {"systemd unknown, socket there", registered_for(ME, std::nullopt, true), {Problem::None, "", {}}},
        {"ready", ready(), {Problem::None, "", {}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        expect_advice(surroundings_advice(context_of(), c.surroundings), c.expected, c.name);
    }
}

// The error number separates two failures to connect: ECONNREFUSED means that nobody listens, so
// starting the service is advised, while EACCES only leads to a look at its state. A reply gives
// no problem at this stage, since its content is judged by judge_ping.
TEST(Diagnosis, AnExchangeWithoutAReplyNamesWhy) {
    using Outcome = ApiExchange::Outcome;
    const std::string fares = "See how the service fares: systemctl status vantrel-helper";
    struct Case {
        const char* name;
        // Needed because the same silence has two explanations. If the unit names this user, the
        // running service must still serve someone else, and a restart helps; without a unit, the
        // advice is to see whom it is registered for.
        Surroundings surroundings;
        ApiExchange exchange;
        Expected expected;
    };
    // One case a line.
    // clang-format off
    const Case cases[] = {
        {"refused", ready(), outcome(Outcome::ConnectFailed, ECONNREFUSED, "Connection refused (os error 111)"),
         {Problem::ServiceNotRunning, "nothing answers at " + SOCKET + " (Connection refused (os error 111))",
          {"See why: systemctl status vantrel-helper", "Start it: pkexec systemctl start vantrel-helper"}}},
        {"no permission", ready(), outcome(Outcome::ConnectFailed, EACCES, "Permission denied (os error 13)"),
         {Problem::Unreachable, "cannot connect to the helper at " + SOCKET + ": Permission denied (os error 13)",
          {fares}}},
        {"listener not root", ready(),
         outcome(Outcome::ListenerNotRoot, 0, "the process that listens there runs as UID 4243, not as root, so it is not the helper"),
         {Problem::ListenerNotRoot,
          "what listens at " + SOCKET +
              " is not the helper: the process that listens there runs as UID 4243, not as root, so it is not the "
              "helper; nothing was sent to it",
          {fares}}},
        {"closed on me, the unit names me", ready(), outcome(Outcome::NoReply),
         {Problem::NoReply,
          "the helper closed the connection without a reply: the service that runs serves another user than you "
          "(UID 4242), although its unit now names you",
          {"Restart it: pkexec systemctl restart vantrel-helper"}}},
        {"closed on me, no unit", Surroundings{}, outcome(Outcome::NoReply),
         {Problem::NoReply, "the helper closed the connection without a reply: it serves another user than you (UID 4242)",
          {"See whom it is registered for: vantrel-helperctl status"}}},
        {"timed out", ready(), outcome(Outcome::TimedOut, 0, "the helper did not answer in time"),
         {Problem::TimedOut, "the helper did not answer in time (within 30 seconds)", {fares}}},
        {"bad reply", ready(), outcome(Outcome::BadReply, 0, "bad status"),
         {Problem::BadReply, "the helper's reply could not be read: bad status", {}}},
        {"replied", ready(), outcome(Outcome::Replied), {Problem::None, "", {}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        expect_advice(exchange_advice(context_of(), c.surroundings, c.exchange), c.expected, c.name);
    }
    // The table sees only the default limit, printed as 30 seconds. A limit of 1500 ms is no whole
    // number of seconds and has to appear in milliseconds, not rounded to 1 or 2 seconds.
    Context quick = context_of();
    quick.api_limit = std::chrono::milliseconds(1500);
    EXPECT_EQ(exchange_advice(quick, ready(), outcome(Outcome::TimedOut, 0, "x")).cause, "x (within 1500 ms)");
}

// What a failed request reports: the surroundings first, unless the exchange says more.
TEST(Diagnosis, AFailedRequestWeighsTheSurroundingsAgainstTheExchange) {
    using Outcome = ApiExchange::Outcome;
    struct Case {
        const char* name;
        // A stopped or missing service explains a refused connection or a time-out, so the
        // surroundings win there. They cannot explain a process that did take the connection:
        // NoReply and ListenerNotRoot therefore outrank "not registered" and "inactive". NoReply
        // yields only where the unit names another user, which already accounts for the silence.
        Surroundings surroundings;
        ApiExchange exchange;
        Problem problem;
    };
    // One case a line.
    // clang-format off
    const Case cases[] = {
        {"not registered, refused", Surroundings{}, outcome(Outcome::ConnectFailed, ENOENT), Problem::NotRegistered},
        {"another user's, closed on me", registered_for(1, "active", true), outcome(Outcome::NoReply),
         Problem::RegisteredForOther},
        {"not registered, closed on me: a helper runs for someone", Surroundings{}, outcome(Outcome::NoReply),
         Problem::NoReply},
        {"stopped per systemd, closed on me", registered_for(ME, "inactive", true), outcome(Outcome::NoReply),
         Problem::NoReply},
        {"another user's, impostor", registered_for(1, "active", true), outcome(Outcome::ListenerNotRoot),
         Problem::ListenerNotRoot},
        {"ready, timed out", ready(), outcome(Outcome::TimedOut), Problem::TimedOut},
        {"stopped, timed out", registered_for(ME, "failed", true), outcome(Outcome::TimedOut),
         Problem::ServiceNotRunning},
        {"ready, replied", ready(), outcome(Outcome::Replied), Problem::None},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Only the choice of problem is at stake here; causes and steps are compared in the tests
        // of the two sources.
        EXPECT_EQ(problem_name(failed_exchange_advice(context_of(), c.surroundings, c.exchange).problem),
                  std::string(problem_name(c.problem)))
            << c.name;
    }
}

// The status alone does not settle the verdict. A 409 means CoreMismatch if its body carries the
// code coreSha256Mismatch, and CoreUnavailable in the case with plain text. A 200 is still a
// ProtocolMismatch if the protocol is 7 or missing. The 400 and 500 replies become HelperError,
// with the code and message taken from the JSON where there is one.
TEST(Diagnosis, ThePingsReplyJudgesHelperAndCore) {
    const std::string digest(64, 'a');
    // The code is what identifies this refusal. The message does not appear in the expected
    // causes, and a later test gets the same problem with the message "m".
    const std::string mismatch = R"({"code":"coreSha256Mismatch","message":"Core SHA256 mismatch"})";
    const std::string restart = "pkexec systemctl restart vantrel-helper";
    struct Case {
        const char* name;
        ApiReply reply;
        // The same refusal needs different advice. A digest that was built in points to two
        // different builds and a restart or reinstall; one that the user gave may just be wrong,
        // so the advice is to leave it out.
        DigestSource source;
        Expected expected;
    };
    // One case a line.
    // clang-format off
    const Case cases[] = {
        {"accepted", reply(200, "/usr/lib/vantrel/helper"), DigestSource::Built, {Problem::None, "", {}}},
        {"another build", reply(409, mismatch), DigestSource::Built,
         {Problem::CoreMismatch,
          "the helper does not accept the Core this vantrel-helperctl knows (SHA-256 " + digest +
              "): the helper that runs was built for another Core, so the two come from different builds or "
              "versions, and the desktop application would be refused as well",
          {"If the package was just upgraded, restart the service: " + restart,
           "Otherwise reinstall the package and register again: vantrel-helperctl setup"}}},
        {"digest typed wrong", reply(409, mismatch), DigestSource::Given,
         {Problem::CoreMismatch,
          "the helper refused the Core digest " + digest + ": it starts only the one Core it was built with",
          {"Leave out the digest to check the Core this program knows: vantrel-helperctl ping"}}},
        {"Core unavailable", reply(409, "No such file or directory (os error 2)"), DigestSource::Built,
         {Problem::CoreUnavailable, "the helper cannot use its Core: No such file or directory (os error 2)",
          {"Reinstall the package: the Core, VantrelCore, lies beside the helper"}}},
        {"protocol mismatch", reply(200, "/usr/lib/vantrel/helper", "7"), DigestSource::Built,
         {Problem::ProtocolMismatch, "the helper speaks protocol 7, this vantrel-helperctl protocol 6",
          {"Install matching versions: reinstall the package, then restart the service: " + restart}}},
        {"no protocol header", reply(200, "/usr/lib/vantrel/helper", std::nullopt), DigestSource::Built,
         {Problem::ProtocolMismatch, "the helper speaks protocol (none), this vantrel-helperctl protocol 6",
          {"Install matching versions: reinstall the package, then restart the service: " + restart}}},
        {"helper error", reply(400, R"({"code":"invalidRequest","message":"invalid ping query"})"), DigestSource::Built,
         {Problem::HelperError, "the helper answered the ping with 400 invalidRequest: invalid ping query", {}}},
        {"helper error, not JSON", reply(500, "oops"), DigestSource::Built,
         {Problem::HelperError, "the helper answered the ping with 500 oops", {}}},
    };
    // clang-format on
    for (const Case& c : cases) {
        PingVerdict verdict = judge_ping(context_of(), c.reply, digest, c.source);
        expect_advice(verdict.advice, c.expected, c.name);
        // The protocol is handed on as received, even when it is missing or does not match, so
        // that a report can still show it.
        EXPECT_EQ(verdict.protocol, c.reply.protocol) << c.name;
        // The body of a 200 is the helper's path and is kept even if the protocol does not match;
        // the body of an error must not be taken for a path.
        EXPECT_EQ(verdict.helper_path.has_value(), c.reply.status == 200) << c.name;
    }
}

// The one problem status names, and the state and words an interface shows for it.
TEST(Diagnosis, StatusNamesOneProblemWithTheStateAnInterfaceShows) {
    using Outcome = ApiExchange::Outcome;
    // One exchange serves both verdicts below: being refused is also a reply, so only the verdict
    // tells an accepted Core from another build.
    const ApiExchange replied = outcome(Outcome::Replied);
    const PingVerdict accepted =
        judge_ping(context_of(), reply(200, "/usr/lib/vantrel/helper"), std::string(64, 'a'), DigestSource::Built);
    const PingVerdict other_build =
        judge_ping(context_of(), reply(409, R"({"code":"coreSha256Mismatch","message":"m"})"), std::string(64, 'a'),
                   DigestSource::Built);
    struct Case {
        const char* name;
        // UID 0 takes precedence over what is found: with a helper ready for UID 4242, root is
        // still told RunAsRoot. The registration only changes the wording and the command, which
        // is setup when nothing is registered and empty otherwise.
        std::uint32_t uid;
        Surroundings surroundings;
        // Empty where no exchange took place, as for root or without a socket. The verdict is
        // empty as well in cases where the exchange brought no reply to judge.
        std::optional<ApiExchange> ping;
        std::optional<PingVerdict> verdict;
        Problem problem;
        // Coarser than the problem: SocketMissing counts as ServiceNotRunning and NoReply as
        // RegisteredForOther, while an impostor, a time-out and an unreadable unit all end in
        // CannotTell.
        Readiness readiness;
        // Only the start is compared, because the full causes are checked in the tests before; the
        // closing full stop has a check of its own.
        std::string sentence_start;
        // The command of the first step, without its explanation. For another build the steps
        // begin with "restart the service: pkexec systemctl restart vantrel-helper", and just the
        // part after the colon is expected.
        std::string command;
    };
    // One case a line.
    // clang-format off
    const Case cases[] = {
        {"ready", ME, ready(), replied, accepted, Problem::None, Readiness::Ready,
         "vantrel-helper is ready for you (UID 4242).", ""},
        {"root, whatever else", 0, ready(), std::nullopt, std::nullopt, Problem::RunAsRoot, Readiness::RunAsRoot,
         "vantrel-helper is not ready: you are root, and the helper serves only the user it is registered for, "
         "UID 4242, never root", ""},
        {"root, nothing registered", 0, Surroundings{}, std::nullopt, std::nullopt, Problem::RunAsRoot,
         Readiness::RunAsRoot, "vantrel-helper is not ready: you are root, but the helper serves only",
         "vantrel-helperctl setup"},
        {"not registered", ME, Surroundings{}, std::nullopt, std::nullopt, Problem::NotRegistered,
         Readiness::NotRegistered, "vantrel-helper is not ready: the helper service is not registered",
         "vantrel-helperctl setup"},
        {"another user's", ME, registered_for(1, "active", true), outcome(Outcome::NoReply), std::nullopt,
         Problem::RegisteredForOther, Readiness::RegisteredForOther,
         "vantrel-helper is not ready: the helper service is registered for another user, daemon",
         "pkexec /opt/vantrel/helper uninstall"},
        {"a stale service for another", ME, ready(), outcome(Outcome::NoReply), std::nullopt, Problem::NoReply,
         Readiness::RegisteredForOther, "vantrel-helper is not ready: the helper closed the connection",
         "pkexec systemctl restart vantrel-helper"},
        {"stopped", ME, registered_for(ME, "failed", false), std::nullopt, std::nullopt, Problem::ServiceNotRunning,
         Readiness::ServiceNotRunning, "vantrel-helper is not ready: the helper service is registered for you but is not running",
         "systemctl status vantrel-helper"},
        {"socket missing", ME, registered_for(ME, "active", false), std::nullopt, std::nullopt, Problem::SocketMissing,
         Readiness::ServiceNotRunning, "vantrel-helper is not ready: the helper service is active but its socket",
         "systemctl status vantrel-helper"},
        {"another build", ME, ready(), replied, other_build, Problem::CoreMismatch, Readiness::OtherBuild,
         "vantrel-helper is not ready: the helper does not accept the Core", "pkexec systemctl restart vantrel-helper"},
        {"an impostor on the socket", ME, ready(), outcome(Outcome::ListenerNotRoot, 0, "x"), std::nullopt,
         Problem::ListenerNotRoot, Readiness::CannotTell, "vantrel-helper is not ready: what listens at", "systemctl status vantrel-helper"},
        {"timed out", ME, ready(), outcome(Outcome::TimedOut, 0, "the helper did not answer in time"), std::nullopt,
         Problem::TimedOut, Readiness::CannotTell, "vantrel-helper is not ready: the helper did not answer in time",
         "systemctl status vantrel-helper"},
        {"unreadable registration", ME, [] {
             // Built in place so that the case stays in the table; registered_for cannot help, as
             // it makes a unit that was read.
             Surroundings s;
             s.registration.state = Registration::State::Unreadable;
             s.registration.error = "Input/output error (os error 5)";
             return s;
         }(),
         std::nullopt, std::nullopt, Problem::RegistrationUnreadable, Readiness::CannotTell,
         "vantrel-helper is not ready: cannot read", "systemctl status vantrel-helper"},
    };
    // clang-format on
    for (const Case& c : cases) {
        HelperStatus status;
        status.context = context_of(c.uid);
        status.surroundings = c.surroundings;
        status.ping = c.ping;
        status.verdict = c.verdict;
        // Must come before readiness_report, which gets nothing but the status: the problem and
        // the steps checked below are those stored here.
        status.advice = first_problem(status.context, status.surroundings, status.ping, status.verdict);
        ReadinessReport report = readiness_report(status);
        EXPECT_EQ(problem_name(report.problem), std::string(problem_name(c.problem))) << c.name;
        EXPECT_EQ(report.readiness, c.readiness) << c.name;
        EXPECT_TRUE(report.sentence.starts_with(c.sentence_start)) << c.name << ": " << report.sentence;
        EXPECT_TRUE(report.sentence.ends_with(".")) << c.name;
        EXPECT_EQ(report.command, c.command) << c.name;
        // Compares the steps themselves, not their printed lines, so the report has to hand them
        // on unchanged and in order.
        EXPECT_EQ(report.next, status.advice.next) << c.name;
    }
}

// The table is kept by hand, so a new Problem is not checked until it gets a row. Exit status 3
// goes with a helper that cannot be used as things stand, from its registration to a time-out, 2
// with a wrong argument, and 1 with the other failures, such as a bad reply or a refused Core.
TEST(Diagnosis, EveryProblemHasANameAnExitStatusAndAState) {
    struct Case {
        Problem problem;
        // These names are also what status_json writes under "problem", so renaming one changes
        // that output. There None becomes null and the word "none" does not appear.
        const char* name;
        int exit;
    };
    // One case a line.
    // clang-format off
    const Case cases[] = {
        {Problem::None, "none", 0},
        {Problem::RunAsRoot, "runAsRoot", 3},
        {Problem::NotRegistered, "notRegistered", 3},
        {Problem::RegistrationUnreadable, "registrationUnreadable", 3},
        {Problem::RegisteredForOther, "registeredForOtherUser", 3},
        {Problem::ServiceNotRunning, "serviceNotRunning", 3},
        {Problem::SocketMissing, "socketMissing", 3},
        {Problem::Unreachable, "unreachable", 3},
        {Problem::ListenerNotRoot, "listenerNotRoot", 3},
        {Problem::NoReply, "noReply", 3},
        {Problem::TimedOut, "timedOut", 3},
        {Problem::BadReply, "badReply", 1},
        {Problem::CoreMismatch, "coreMismatch", 1},
        {Problem::CoreUnavailable, "coreUnavailable", 1},
        {Problem::ProtocolMismatch, "protocolMismatch", 1},
        {Problem::HelperError, "helperError", 1},
        {Problem::InvalidArgument, "invalidArgument", 2},
        {Problem::NoRootTool, "noRootTool", 1},
        {Problem::RegistrationFailed, "registrationFailed", 1},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(std::string(problem_name(c.problem)), c.name);
        EXPECT_EQ(exit_status_for(c.problem), c.exit) << c.name;
        // Comparing two truth values checks both directions at once: None must be Ready, and no
        // other problem in the table may be.
        EXPECT_EQ(readiness_of(c.problem) == Readiness::Ready, c.problem == Problem::None) << c.name;
    }
}

} // namespace
} // namespace vantrel::client
