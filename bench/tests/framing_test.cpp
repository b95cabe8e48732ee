// The load tool trusts these two functions to tell where one reply or request ends; a mistake
// there would count half replies as answered requests and inflate every figure.
#include <gtest/gtest.h>

#include "framing.hpp"

namespace vantrel::bench {
namespace {

// The head takes 64 bytes and the body 5, so the whole reply is 69 bytes. The length header is in
// mixed case, so finding it takes a comparison that ignores case.
const std::string REPLY = "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nContent-Length: 5\r\n\r\nhello";

TEST(FrameResponse, FindsTheEndOfOneReplyWhateverFollows) {
    struct Case {
        std::string data;
        // Empty when the bytes are a good start but more are needed; the fields after it are then
        // not compared.
        std::optional<std::size_t> size;
        int status;
        bool closes;
        std::string body;
    };
    // A body short of its last byte and a head cut at 20 bytes both ask for more instead of
    // failing. The 404 reply is 66 bytes of head alone, its length padded with spaces that have to
    // be trimmed before parsing.
    const std::vector<Case> cases{
        {REPLY, REPLY.size(), 200, false, "hello"},
        {REPLY + "HTTP/1.1 404", REPLY.size(), 200, false, "hello"},
        {REPLY.substr(0, REPLY.size() - 1), std::nullopt, 0, false, ""},
        {REPLY.substr(0, 20), std::nullopt, 0, false, ""},
        {"HTTP/1.1 404 Not Found\r\nCONTENT-LENGTH:  0 \r\nConnection: close\r\n\r\n", 66, 404, true, ""},
        {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nab", 64, 200, false, "ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        auto framed = frame_response(c.data);
        ASSERT_TRUE(framed.has_value()) << framed.error();
        ASSERT_EQ(framed->has_value(), c.size.has_value());
        if (c.size) {
            EXPECT_EQ((*framed)->size, *c.size);
            EXPECT_EQ((*framed)->status, c.status);
            EXPECT_EQ((*framed)->closes, c.closes);
            EXPECT_EQ(c.data.substr((*framed)->body_offset, (*framed)->size - (*framed)->body_offset), c.body);
        }
    }
}

TEST(FrameResponse, RefusesWhatCannotBeFramed) {
    // In the last string the number parser stops happily after the 5, so only the check that the
    // whole value was consumed refuses it.
    for (const std::string data : {"garbage\r\n\r\n", "HTTP/1.1 200 OK\r\n\r\n",
                                   "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                                   "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello"}) {
        EXPECT_FALSE(frame_response(data).has_value()) << data;
    }
}

TEST(CountRequestEnds, CountsEveryHeadHoweverTheBytesAreSplit) {
    const std::string two = "GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
    // Pieces of 1 complete each terminator from the three bytes kept in the tail, while a piece of
    // 47 brings both heads in one call.
    for (std::size_t piece = 1; piece <= two.size(); ++piece) {
        std::string tail;
        std::size_t total = 0;
        for (std::size_t at = 0; at < two.size(); at += piece) {
            total += count_request_ends(std::string_view(two).substr(at, piece), tail);
        }
        EXPECT_EQ(total, 2u) << "pieces of " << piece;
    }
}

} // namespace
} // namespace vantrel::bench
