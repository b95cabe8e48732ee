#include "commands.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value_from.hpp>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/translation.hpp"
#include "client/log_follow.hpp"
#include "client/package_facts.hpp"
#include "client/registration_state.hpp"
#include "protocol/protocol.hpp"
#include "client/requests.hpp"
#include "client/running_core.hpp"
#include "client/session_store.hpp"
#include "client/status.hpp"
#include "client/terminal_text.hpp"
#include "command_line.hpp"
#include "json_text.hpp"
#include "package_message.hpp"
#include "registration_run.hpp"
#include "status.hpp"

namespace vantrel::ctl {

using namespace client;

namespace {

namespace json = boost::json;

constexpr int USAGE = 2;
constexpr auto FOLLOW_INTERVAL = std::chrono::seconds(1);
// A package script waits on systemd for no longer than this to name the running Core.
constexpr auto PACKAGE_SCRIPT_SYSTEMCTL_LIMIT = std::chrono::seconds(5);

// Written with its length, so that nothing in it can end it early.
void write_out(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    // Flushed at once, so that a reader at the other end of a pipe gets each batch of followed log
    // lines when it is printed, not when the buffer fills.
    std::fflush(stream);
}

void print(const std::string& text) { write_out(stdout, text); }

// Text from elsewhere (the helper, a Core, the command line), made safe for the terminal.
std::string safe(const std::string& text) { return escape_control_characters(text); }

void print_json(const json::value& value) { print(json_text(value) + "\n"); }

// The helper's reply, written out as every other JSON is. Its members were read already, so it is
// JSON; were it not, scripts would still get a JSON text: the body as one string.
void print_reply(const std::string& body) {
    boost::system::error_code ec;
    json::value reply = json::parse(body, ec);
    print_json(ec ? json::value(body) : reply);
}

// The one way every command reports that it could not do its work.
int report(const CommandLine& line, const Advice& advice, const json::object& extra = {}) {
    // The extra members are merged in after the first two, so one with the same name would replace
    // them.
    if (line.json) {
        json::object error{{"problem", problem_name(advice.problem)}, {"message", advice.cause}};
        for (const auto& [key, value] : extra) {
            error[key] = value;
        }
        // Set after the extras, so that none of them can replace the steps.
        error["next"] = json::value_from(step_lines(advice));
        print_json(json::object{{"error", std::move(error)}});
    } else {
        // The full stop is added here, so a cause must come without one.
        std::string text = "vantrel-helperctl: " + safe(advice.cause) + ".\n";
        for (const auto& step : advice.next) {
            text += safe(step_line(step)) + "\n";
        }
        write_out(stderr, text);
    }
    return exit_status_for(advice.problem);
}

// The JSON members a failure adds to its error object: the helper's status and error code,
// when it answered.
json::object reply_members(const RequestResult& result) {
    json::object extra;
    // Without a reply, as after a failed connection, the object stays empty; a body that does not
    // parse as an error gives the status alone.
    if (result.reply) {
        extra["status"] = result.reply->status;
        if (auto error = parse_error_reply(result.reply->body)) {
            extra["code"] = error->code;
        }
    }
    return extra;
}

// The context of this user, with the session a client of theirs remembers.
Context context_for(const CommandLine& line) {
    Context context = own_context(line.socket_path);
    // With nothing stored the field stays unset, and stop() then insists on an ID.
    if (auto session = SessionStore::of_this_user().load()) {
        context.remembered_session = session->id;
    }
    return context;
}

int ping(const CommandLine& line) {
    Context context = context_for(line);
    const bool given = !line.args.empty();
    const std::string digest = given ? line.args[0] : context.core_sha256;
    PingResult result = ping_helper(context, digest, given ? DigestSource::Given : DigestSource::Built);
    if (result.advice.problem != Problem::None) {
        json::object extra;
        if (result.reply) {
            extra = {{"status", result.reply->status}, {"protocol", protocol_json(result.reply->protocol)}};
        }
        return report(line, result.advice, extra);
    }
    if (line.json) {
        print_json(json::object{
            {"helper", *result.helper_path}, {"coreSha256", digest}, {"protocol", protocol_json(result.protocol)}});
    } else {
        print(safe(trf("The helper {helper} accepts the Core (SHA-256 {digest}), protocol {protocol}.",
                       {{"helper", *result.helper_path},
                        {"digest", digest},
                        {"protocol", result.protocol.value_or(tr("unknown"))}})) +
              "\n");
    }
    return 0;
}

int start(const CommandLine& line) {
    StartResult result = start_core(context_for(line), line.args[0], line.args[1]);
    if (result.advice.problem != Problem::None) {
        return report(line, result.advice, reply_members(result));
    }
    // Remembered for `stop` and `status`, as the app remembers the sessions it starts.
    const RememberedSession session{result.started->session_id, line.args[0], result.started->pid, std::nullopt};
    if (Status kept = SessionStore::of_this_user().save(session); !kept && !line.json) {
        write_out(stderr, "vantrel-helperctl: " +
                              trf("the session is not remembered ({error}); stop it with its ID.",
                                  {{"error", safe(kept.error().message())}}) +
                              "\n");
    }
    if (line.json) {
        print_reply(result.reply->body);
    } else {
        print(safe(trf("Started the Core for session {session}: pid {pid}.",
                       {{"session", result.started->session_id}, {"pid", std::to_string(result.started->pid)}})) +
              "\n");
    }
    return 0;
}

int stop(const CommandLine& line) {
    const Context context = context_for(line);
    if (line.args.empty() && !context.remembered_session) {
        return report(line, {Problem::InvalidArgument,
                             tr("no SESSION given, and no session started here is remembered"),
                             {{tr("See which Core runs"), "vantrel-helperctl status"}}});
    }
    const std::string session = line.args.empty() ? *context.remembered_session : line.args[0];
    StopResult result = stop_core(context, session);
    if (result.advice.problem != Problem::None) {
        json::object extra = reply_members(result);
        if (result.stop && result.stop->reason) {
            extra = {{"status", result.reply->status}, {"reason", *result.stop->reason}};
        }
        return report(line, result.advice, extra);
    }
    if (line.json) {
        print_reply(result.reply->body);
    } else if (result.stop->reason == STOP_NOT_RUNNING) {
        print(std::string(tr("No Core is running; nothing was stopped.")) + "\n");
    } else {
        print(trf("Stopped the Core of session {session}.", {{"session", safe(session)}}) + "\n");
    }
    if (context.remembered_session == session) {
        SessionStore::of_this_user().forget();
    }
    return 0;
}

void print_lines(const CommandLine& line, const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& text : lines) {
        out += line.json ? json_text(json::value(text)) : safe(text);
        out += '\n';
    }
    print(out);
}

// Polls the helper's log until interrupted; a helper that goes away is waited for.
int follow_logs(const CommandLine& line, const Context& context, std::vector<std::string> shown) {
    bool lost = false;
    while (true) {
        std::this_thread::sleep_for(FOLLOW_INTERVAL);
        ApiExchange result =
            exchange(context.socket_path, {ApiRequest::Method::Get, std::string(LOGS_PATH), {}}, context.api_limit);
        if (result.outcome != ApiExchange::Outcome::Replied || result.reply.status != 200) {
            if (!lost && !line.json) {
                write_out(stderr, "vantrel-helperctl: " +
                                      std::string(tr("lost the helper; waiting for it to come back.")) + "\n");
            }
            lost = true;
            continue;
        }
        auto now = split_log(result.reply.body);
        if (lost) {
            // A helper that came back is a new process with a new log.
            shown.clear();
            lost = false;
            if (!line.json) {
                write_out(stderr,
                          "vantrel-helperctl: " + std::string(tr("the helper is back; its log starts anew.")) + "\n");
            }
        }
        LogNews news = unseen_lines(shown, now, HELPER_LOG_LINES);
        if (news.restarted && !line.json) {
            write_out(stderr,
                      "vantrel-helperctl: " + std::string(tr("the helper restarted; its log starts anew.")) + "\n");
        }
        print_lines(line, news.lines);
        shown = std::move(now);
    }
}

int logs(const CommandLine& line) {
    LogsResult result = fetch_logs(context_for(line));
    if (result.advice.problem != Problem::None) {
        return report(line, result.advice, reply_members(result));
    }
    if (line.follow) {
        // Following has no end at which a JSON object could be closed, so the lines already there
        // are printed singly too, in the same form as those that come later.
        print_lines(line, result.lines);
        return follow_logs(line, context_for(line), std::move(result.lines));
    }
    if (line.json) {
        print_json(json::object{{"lines", json::value_from(result.lines)}});
    } else {
        print_lines(line, result.lines);
    }
    return 0;
}

int status(const CommandLine& line) {
    // A problem does not go through report() here: it is part of the picture this command prints,
    // and the exit status still tells it.
    HelperStatus found = gather_status(context_for(line));
    if (line.json) {
        print_json(status_json(found));
    } else {
        print(status_text(found));
    }
    return exit_status_for(found.advice.problem);
}

json::value stopped_json(const std::optional<RunningCore>& core) {
    if (!core) {
        return nullptr;
    }
    return json::object{{"pid", core->process.pid()},
                        {"session", core->session ? json::value(*core->session) : json::value(nullptr)}};
}

int change(const CommandLine& line, RegistrationChange what) {
    const Context context = context_for(line);
    // The JSON flag doubles as `capture`, which keeps the output of the root tool and the helper
    // from mixing with the JSON.
    const RegistrationRun run = change_registration(context, what, line.json);
    // Done before the advice is looked at, because a change that fails can still have ended the
    // Core. The middle test is needed: two empty optionals compare equal, so an unknown session
    // would otherwise match an absent one.
    if (run.stopped && run.stopped->session && run.stopped->session == context.remembered_session) {
        SessionStore::of_this_user().forget();
    }
    if (run.stopped && !line.json) {
        print(safe(stopped_sentence(*run.stopped, what)) + "\n");
    }
    if (run.advice.problem != Problem::None) {
        return report(line, run.advice, {{"stoppedCore", stopped_json(run.stopped)}});
    }
    if (line.json) {
        print_json(json::object{{"registered", what == RegistrationChange::Setup},
                                {"message", run.sentence},
                                {"stoppedCore", stopped_json(run.stopped)}});
    } else {
        print(run.sentence + "\n");
    }
    return 0;
}

// The Core a restart of the service would stop, as root sees it in a package script: its PID,
// the session its owner remembers when that session names the Core's control socket, and the
// owner from the unit. The session file is read as session_of_user reads another user's file,
// so nothing the owner puts there is followed, waited on or shown, and no process of the owner's
// is started to read it.
int running_core(const CommandLine& line) {
    Context context;
    context.systemctl_limit = PACKAGE_SCRIPT_SYSTEMCTL_LIMIT;
    const Registration registration = read_registration();
    std::optional<RememberedSession> remembered;
    if (registration.owner_uid) {
        remembered = session_of_user(*registration.owner_uid);
    }
    const std::optional<RunningCore> core = find_running_core(context, remembered);
    if (line.json) {
        json::value found = nullptr;
        if (core) {
            json::object object = stopped_json(core).as_object();
            if (registration.owner_uid) {
                const std::optional<std::string> name = user_name(*registration.owner_uid);
                object["owner"] = json::object{{"uid", *registration.owner_uid},
                                               {"name", name ? json::value(*name) : json::value(nullptr)}};
            }
            found = std::move(object);
        }
        print_json(json::object{{"core", std::move(found)}});
    } else if (core) {
        std::string text = "PID " + std::to_string(core->process.pid());
        if (core->session) {
            text += ", session " + *core->session;
        }
        if (registration.owner_uid) {
            text += ", of " + describe_user(*registration.owner_uid);
        }
        print(safe(text) + "\n");
    }
    return 0;
}

// Whether the registered unit is the one a package's helper wrote for itself: its ExecStart=
// names `line.args[0]`. 0 when it does, 1 when it does not or there is no unit.
int unit_runs(const CommandLine& line) {
    const Registration registration = read_registration();
    if (registration.state == Registration::State::Unreadable) {
        write_out(stderr, "vantrel-helperctl: " +
                              trf("cannot read {file}: {error}",
                                  {{"file", UNIT_FILE_PATH}, {"error", safe(registration.error)}}) +
                              "\n");
    }
    const bool runs = registration.state == Registration::State::Present && registration.executable == line.args[0];
    if (line.json) {
        print_json(json::object{{"unitRuns", runs}});
    }
    return runs ? 0 : 1;
}

} // namespace

int run_helperctl(const std::vector<std::string>& words) {
    CommandLine line = parse_command_line(words);
    if (line.help) {
        print(help_text());
        return 0;
    }
    if (line.version) {
        if (line.json) {
            print_json(json::object{{"version", package_version()},
                                    {"protocol", protocol_json(std::string(PROTOCOL_VERSION))}});
        } else {
            print("vantrel-helperctl " +
                  trf("{version} (helper API protocol {protocol})",
                      {{"version", package_version()}, {"protocol", PROTOCOL_VERSION}}) +
                  "\n");
        }
        return 0;
    }
    if (!line.error.empty()) {
        write_out(stderr, "vantrel-helperctl: " + safe(line.error) + "\n" +
                              tr("Try 'vantrel-helperctl --help' for the commands and options.") + "\n");
        return USAGE;
    }
    switch (line.command) {
    case Command::Status: return status(line);
    case Command::Ping: return ping(line);
    case Command::Start: return start(line);
    case Command::Stop: return stop(line);
    case Command::Logs: return logs(line);
    case Command::Setup: return change(line, RegistrationChange::Setup);
    case Command::Remove: return change(line, RegistrationChange::Remove);
    case Command::RunningCore: return running_core(line);
    case Command::UnitRuns: return unit_runs(line);
    case Command::PackageMessage: return package_message(line);
    case Command::None: break;
    }
    // The parser gives every line without a command an error, so this is not reached.
    return USAGE;
}

} // namespace vantrel::ctl
