#include "commands.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "client/log_follow.hpp"
#include "client/package_facts.hpp"
#include "client/protocol.hpp"
#include "client/status.hpp"
#include "client/terminal_text.hpp"
#include "command_line.hpp"
#include "status.hpp"

namespace vantrel::ctl {

using namespace client;

namespace {

namespace json = boost::json;

constexpr int USAGE = 2;
constexpr auto FOLLOW_INTERVAL = std::chrono::seconds(1);

// Written with its length, so that nothing in it can end it early.
void write_out(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void print(const std::string& text) { write_out(stdout, text); }

// Text from elsewhere (the helper, a Core, the command line), made safe for the terminal.
std::string safe(const std::string& text) { return escape_control_characters(text); }

void print_json(const json::value& value) { print(json::serialize(value) + "\n"); }

// The one way every command reports that it could not do its work.
int report(const CommandLine& line, const Advice& advice, const json::object& extra = {}) {
    if (line.json) {
        json::object error{{"problem", problem_name(advice.problem)}, {"message", advice.cause}};
        for (const auto& [key, value] : extra) {
            error[key] = value;
        }
        error["next"] = json::value_from(step_lines(advice));
        print_json(json::object{{"error", std::move(error)}});
    } else {
        std::string text = "vantrel-helperctl: " + safe(advice.cause) + ".\n";
        for (const auto& step : advice.next) {
            text += safe(step_line(step)) + "\n";
        }
        write_out(stderr, text);
    }
    return exit_status_for(advice.problem);
}

// A refusal or failure that the helper answered with.
int report_reply(const CommandLine& line, const std::string& what, const ApiReply& reply,
                 std::vector<Step> next = {}) {
    json::object extra{{"status", reply.status}};
    if (auto error = parse_error_reply(reply.body)) {
        extra["code"] = error->code;
    }
    return report(line, {Problem::HelperError, what + ": " + describe_error_reply(reply), std::move(next)}, extra);
}

Context context_for(const CommandLine& line) { return own_context(line.socket_path); }

// One request, or the reason it got no answer. Root is refused before anything is sent, since
// the helper closes root's connections without a word.
std::optional<ApiReply> ask(const CommandLine& line, const Context& context, const ApiRequest& request, int& exit) {
    if (context.uid == 0) {
        exit = report(line, run_as_root_advice());
        return std::nullopt;
    }
    ApiExchange result = exchange(context.socket_path, request, context.api_limit);
    if (result.outcome == ApiExchange::Outcome::Replied) {
        return std::move(result.reply);
    }
    exit = report(line, failed_exchange_advice(context, look_around(context), result));
    return std::nullopt;
}

int ping(const CommandLine& line) {
    Context context = context_for(line);
    const bool given = !line.args.empty();
    const std::string digest = given ? line.args[0] : context.core_sha256;
    int exit = 0;
    auto reply = ask(line, context, {ApiRequest::Method::Get, ping_target(digest), {}}, exit);
    if (!reply) {
        return exit;
    }
    PingVerdict verdict = judge_ping(*reply, digest, given ? DigestSource::Given : DigestSource::Built);
    if (verdict.advice.problem != Problem::None) {
        return report(line, verdict.advice,
                      json::object{{"status", reply->status}, {"protocol", protocol_json(reply->protocol)}});
    }
    if (line.json) {
        print_json(json::object{
            {"helper", *verdict.helper_path}, {"coreSha256", digest}, {"protocol", protocol_json(verdict.protocol)}});
    } else {
        print(safe("The helper " + *verdict.helper_path + " accepts the Core (SHA-256 " + digest + "), protocol " +
                   verdict.protocol.value_or("unknown") + ".") +
              "\n");
    }
    return 0;
}

int start(const CommandLine& line) {
    Context context = context_for(line);
    std::string body = json::serialize(json::object{{"address", line.args[0]}, {"sessionId", line.args[1]}});
    int exit = 0;
    auto reply = ask(line, context, {ApiRequest::Method::Post, std::string(START_PATH), body}, exit);
    if (!reply) {
        return exit;
    }
    if (reply->status != 200) {
        std::vector<Step> next;
        if (auto error = parse_error_reply(reply->body); error && error->code == CORE_VERIFICATION_FAILED) {
            next.push_back({"The Core beside the helper is not the one it was built with: reinstall the package.", ""});
        }
        return report_reply(line, "the helper could not start the Core", *reply, std::move(next));
    }
    if (line.json) {
        print(reply->body + "\n");
    } else {
        auto started = parse_start_reply(reply->body);
        print(safe("Started the Core for session " + (started ? started->session_id : "") + ": pid " +
                   (started ? std::to_string(started->pid) : "") + ".") +
              "\n");
    }
    return 0;
}

int stop(const CommandLine& line) {
    Context context = context_for(line);
    std::string body = json::serialize(json::object{{"sessionId", line.args[0]}});
    int exit = 0;
    auto reply = ask(line, context, {ApiRequest::Method::Post, std::string(STOP_PATH), body}, exit);
    if (!reply) {
        return exit;
    }
    const auto stopped = parse_stop_reply(reply->body);
    const std::string reason = stopped ? stopped->reason.value_or("") : "";
    if (reply->status == 409 && reason == STOP_SESSION_MISMATCH) {
        return report(line,
                      {Problem::HelperError,
                       "the Core that runs belongs to another session, so nothing was stopped",
                       {{"Stop it with the session it was started for.", ""}}},
                      json::object{{"status", reply->status}, {"reason", reason}});
    }
    if (reply->status != 200) {
        return report_reply(line, "the helper could not stop the Core", *reply);
    }
    if (line.json) {
        print(reply->body + "\n");
    } else if (reason == STOP_NOT_RUNNING) {
        print("No Core is running; nothing was stopped.\n");
    } else {
        print("Stopped the Core of session " + safe(line.args[0]) + ".\n");
    }
    return 0;
}

void print_lines(const CommandLine& line, const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& text : lines) {
        out += line.json ? json::serialize(json::value(text)) : safe(text);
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
                std::fputs("vantrel-helperctl: lost the helper; waiting for it to come back.\n", stderr);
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
                std::fputs("vantrel-helperctl: the helper is back; its log starts anew.\n", stderr);
            }
        }
        LogNews news = unseen_lines(shown, now, HELPER_LOG_LINES);
        if (news.restarted && !line.json) {
            std::fputs("vantrel-helperctl: the helper restarted; its log starts anew.\n", stderr);
        }
        print_lines(line, news.lines);
        shown = std::move(now);
    }
}

int logs(const CommandLine& line) {
    Context context = context_for(line);
    int exit = 0;
    auto reply = ask(line, context, {ApiRequest::Method::Get, std::string(LOGS_PATH), {}}, exit);
    if (!reply) {
        return exit;
    }
    if (reply->status != 200) {
        return report_reply(line, "the helper could not give its log", *reply);
    }
    auto lines = split_log(reply->body);
    if (line.follow) {
        print_lines(line, lines);
        return follow_logs(line, context, std::move(lines));
    }
    if (line.json) {
        print_json(json::object{{"lines", json::value_from(lines)}});
    } else {
        print_lines(line, lines);
    }
    return 0;
}

int status(const CommandLine& line) {
    HelperStatus found = gather_status(context_for(line));
    if (line.json) {
        print_json(status_json(found));
    } else {
        print(status_text(found));
    }
    return exit_status_for(found.advice.problem);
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
            print("vantrel-helperctl " + std::string(package_version()) + " (helper API protocol " +
                  std::string(PROTOCOL_VERSION) + ")\n");
        }
        return 0;
    }
    if (!line.error.empty()) {
        write_out(stderr, "vantrel-helperctl: " + safe(line.error) +
                              "\nTry 'vantrel-helperctl --help' for the commands and options.\n");
        return USAGE;
    }
    if (line.command == "status") {
        return status(line);
    }
    if (line.command == "ping") {
        return ping(line);
    }
    if (line.command == "start") {
        return start(line);
    }
    if (line.command == "stop") {
        return stop(line);
    }
    return logs(line);
}

} // namespace vantrel::ctl
