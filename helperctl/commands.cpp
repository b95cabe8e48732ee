#include "commands.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>
#include <chrono>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "command_line.hpp"
#include "log_follow.hpp"
#include "package_facts.hpp"
#include "service/hub/core_digest.hpp"
#include "service/hub/logs.hpp"
#include "service/hub/responses.hpp"
#include "status.hpp"

namespace vantrel::ctl {

namespace {

namespace json = boost::json;

constexpr int USAGE = 2;
constexpr auto FOLLOW_INTERVAL = std::chrono::seconds(1);

void print(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

void print_json(const json::value& value) { print(json::serialize(value) + "\n"); }

// The one way every command reports that it could not do its work.
int report(const CommandLine& line, const Advice& advice, const json::object& extra = {}) {
    if (line.json) {
        json::object error{{"problem", problem_name(advice.problem)}, {"message", advice.cause}};
        for (const auto& [key, value] : extra) {
            error[key] = value;
        }
        error["next"] = json::value_from(advice.next);
        print_json(json::object{{"error", std::move(error)}});
    } else {
        std::string text = "vantrel-helperctl: " + advice.cause + ".\n";
        for (const auto& step : advice.next) {
            text += step + "\n";
        }
        std::fputs(text.c_str(), stderr);
    }
    return exit_status_for(advice.problem);
}

// A refusal or failure that the helper answered with.
int report_reply(const CommandLine& line, const std::string& what, const ApiReply& reply,
                 std::vector<std::string> next = {}) {
    json::object extra{{"status", reply.status}};
    boost::system::error_code ec;
    auto parsed = json::parse(reply.body, ec);
    if (!ec && parsed.is_object()) {
        if (const auto* code = parsed.as_object().if_contains("code")) {
            extra["code"] = *code;
        }
    }
    return report(line, {Problem::HelperError, what + ": " + describe_error_reply(reply), std::move(next)}, extra);
}

Context context_for(const CommandLine& line) {
    return {line.socket_path, std::string(expected_core_sha256()), static_cast<std::uint32_t>(::getuid())};
}

// One request, or the reason it got no answer. Root is refused before anything is sent, since
// the helper closes root's connections without a word.
std::optional<ApiReply> ask(const CommandLine& line, const Context& context, const ApiRequest& request, int& exit) {
    if (context.uid == 0) {
        exit = report(line, run_as_root_advice());
        return std::nullopt;
    }
    ApiExchange result = exchange(context.socket_path, request);
    if (result.outcome == ApiExchange::Outcome::Replied) {
        return std::move(result.reply);
    }
    Surroundings surroundings = look_around(context);
    Advice advice = surroundings_advice(context, surroundings);
    // A helper that closed the connection runs and refuses this user: unless the unit names
    // whom it serves, that says more than what the unit file or systemd say.
    const bool refused = result.outcome == ApiExchange::Outcome::NoReply;
    if (advice.problem == Problem::None || (refused && advice.problem != Problem::RegisteredForOther)) {
        advice = exchange_advice(context, surroundings, result);
    }
    exit = report(line, advice);
    return std::nullopt;
}

// application/x-www-form-urlencoded, so that a digest typed with odd characters reaches the
// helper as it was typed.
std::string form_encoded(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::string json_string_member(const std::string& body, std::string_view member) {
    boost::system::error_code ec;
    auto parsed = json::parse(body, ec);
    if (ec || !parsed.is_object()) {
        return "";
    }
    const auto* value = parsed.as_object().if_contains(member);
    if (!value) {
        return "";
    }
    return value->is_string() ? std::string(value->as_string()) : json::serialize(*value);
}

int ping(const CommandLine& line) {
    Context context = context_for(line);
    const bool given = !line.args.empty();
    const std::string digest = given ? line.args[0] : context.core_sha256;
    int exit = 0;
    auto reply = ask(line, context, {ApiRequest::Method::Get, "/ping?coreSha256=" + form_encoded(digest), {}}, exit);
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
        print("The helper " + *verdict.helper_path + " accepts the Core (SHA-256 " + digest + "), protocol " +
              verdict.protocol.value_or("unknown") + ".\n");
    }
    return 0;
}

int start(const CommandLine& line) {
    Context context = context_for(line);
    std::string body = json::serialize(json::object{{"address", line.args[0]}, {"sessionId", line.args[1]}});
    int exit = 0;
    auto reply = ask(line, context, {ApiRequest::Method::Post, "/start", body}, exit);
    if (!reply) {
        return exit;
    }
    if (reply->status != 200) {
        std::vector<std::string> next;
        if (json_string_member(reply->body, "code") == "coreVerificationFailed") {
            next.push_back("The Core beside the helper is not the one it was built with: reinstall the package.");
        }
        return report_reply(line, "the helper could not start the Core", *reply, std::move(next));
    }
    if (line.json) {
        print(reply->body + "\n");
    } else {
        print("Started the Core for session " + json_string_member(reply->body, "sessionId") + ": pid " +
              json_string_member(reply->body, "pid") + ".\n");
    }
    return 0;
}

int stop(const CommandLine& line) {
    Context context = context_for(line);
    std::string body = json::serialize(json::object{{"sessionId", line.args[0]}});
    int exit = 0;
    auto reply = ask(line, context, {ApiRequest::Method::Post, "/stop", body}, exit);
    if (!reply) {
        return exit;
    }
    const std::string reason = json_string_member(reply->body, "reason");
    if (reply->status == 409 && reason == "sessionMismatch") {
        return report(line,
                      {Problem::HelperError,
                       "the Core that runs belongs to another session, so nothing was stopped",
                       {"Stop it with the session it was started for."}},
                      json::object{{"status", reply->status}, {"reason", reason}});
    }
    if (reply->status != 200) {
        return report_reply(line, "the helper could not stop the Core", *reply);
    }
    if (line.json) {
        print(reply->body + "\n");
    } else if (reason == "notRunning") {
        print("No Core is running; nothing was stopped.\n");
    } else {
        print("Stopped the Core of session " + line.args[0] + ".\n");
    }
    return 0;
}

void print_lines(const CommandLine& line, const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& text : lines) {
        out += line.json ? json::serialize(json::value(text)) : text;
        out += '\n';
    }
    print(out);
}

// Polls the helper's log until interrupted; a helper that goes away is waited for.
int follow_logs(const CommandLine& line, const Context& context, std::vector<std::string> shown) {
    bool lost = false;
    while (true) {
        std::this_thread::sleep_for(FOLLOW_INTERVAL);
        ApiExchange result = exchange(context.socket_path, {ApiRequest::Method::Get, "/logs", {}});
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
        LogNews news = unseen_lines(shown, now, MAX_LOG_LINES);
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
    auto reply = ask(line, context, {ApiRequest::Method::Get, "/logs", {}}, exit);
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
            print_json(json::object{{"version", PACKAGE_VERSION}, {"protocol", protocol_json(std::string(PROTOCOL_VERSION))}});
        } else {
            print(std::string("vantrel-helperctl ") + PACKAGE_VERSION + " (helper API protocol " +
                  std::string(PROTOCOL_VERSION) + ")\n");
        }
        return 0;
    }
    if (!line.error.empty()) {
        std::fprintf(stderr, "vantrel-helperctl: %s\nTry 'vantrel-helperctl --help' for the commands and options.\n",
                     line.error.c_str());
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
